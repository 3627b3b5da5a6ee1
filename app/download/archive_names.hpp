#pragma once
// Which work a file of an existing archive belongs to, from its name alone: pixiv's own file
// names ("<id>_p<n>.<ext>", "<id>_p<n>_master1200.jpg", "<id>_ugoira1920x1080.zip", …) or the
// names the naming rule makes, read backwards (naming/rule_pattern.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "naming/rule_pattern.hpp"

namespace nimbrel {

struct RecognisedFile {
  std::string work_id;
  long long kind = 0;  // a guess from the name: 2 ugoira, 3 novel, else 0
};

// The id of a file named as pixiv names its originals and resized copies; nullopt otherwise.
std::optional<std::string> pixiv_file_id(std::string_view file_name);

class ArchiveNames {
 public:
  explicit ArchiveNames(std::string_view rule) : rule_(rule) {}
  bool rule_usable() const { return rule_.usable(); }
  // `rel_path`: the file's path below the download root, "/" separators.
  std::optional<RecognisedFile> recognise(std::string_view rel_path) const;

 private:
  RulePattern rule_;
};

}  // namespace nimbrel
