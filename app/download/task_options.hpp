#pragma once
// Per-task download options. Stored with every task as a JSON object (field order below). Tasks
// made by subscription checks carry the subscription's own, shorter options record instead, so the
// download reads most fields with the setting of the same name as fallback; overwrite and the
// side-file switches it takes from the task alone (task_switch), so that subscription downloads
// never replace files or write side files whatever the settings say.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nimbrel {

class Settings;
class Naming;

// Builds the record from a create request's `options` (null or object) and the settings:
// subdir, naming_rule, filters, ugoira_format, novel_format, make_zip, threads, skip_downloaded,
// overwrite, save_metadata, save_description, save_cover, write_xmp, make_cbz, cbz_only. Refusals
// are ApiError 400.
Json build_task_options(const Json& request_options, const Settings& settings, const Naming& naming);

// Reading a stored record: the option when present and not null, else the setting `key`.
bool option_bool(const Json& options, std::string_view key, const Settings& settings);
// The option when present, false when missing: overwrite, save_metadata, save_description,
// save_cover, make_zip, write_xmp, make_cbz, cbz_only.
bool task_switch(const Json& options, std::string_view key);
// The option when it is a non-empty text, else "".
std::string task_text(const Json& options, std::string_view key);
// The option when it is a non-empty text, else the setting `key`.
std::string option_text(const Json& options, std::string_view key, const Settings& settings);

// The boolean reading of request values: JSON true or "1", "true", "yes", "on", "y" (any case,
// surrounding white space ignored).
bool read_bool(const Json& value);

}  // namespace nimbrel
