// A settings file a user imports may hold anything: the import applies what its rules accept,
// reports the rest, and what it saved reads back as the same record after a restart.
//
// Input: the imported JSON text.
#include "fuzz_support.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const Json imported = parse_json(fuzz::text_of(data, size));
  if (imported.is_discarded()) return 0;
  const auto folder = fuzz::scratch_folder() / "settings";
  std::filesystem::remove_all(folder);
  Settings settings(folder / "settings.json", folder / "backups");
  const Settings::UpdateResult result = settings.import_settings(imported);
  fuzz::check(result.record == settings.all());
  const Settings reread(folder / "settings.json", folder / "backups");
  fuzz::check(reread.all() == settings.all());
  settings.public_record();
  settings.export_settings();
  return 0;
}
