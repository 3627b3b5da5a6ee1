#pragma once
// A naming rule read backwards: given a path the rule may have rendered, which work id it holds.
// Used to bring an existing download folder into the history, so it must recognise names made
// under other settings too: the id variable is captured exactly, every other variable matches
// loosely (any text, empty included), a separator beside a variable may be missing (render drops
// it with an empty value), optional sections may be absent and folders of the rule must be there.
//
// Thread safety: a compiled pattern is immutable; match() may run on any number of threads.
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

class RulePattern {
 public:
  explicit RulePattern(std::string_view rule);

  // False when the rule holds no id variable ({id}, {pid}, {id_num}, {page_id}): nothing to read.
  bool usable() const { return !variants_.empty(); }

  // The work id in `stem`, a path relative to some root without the file's extension and with
  // "/" separators, or empty. The rule may match the whole stem or any part of it that starts at a
  // folder boundary, since rules render below a sub-folder of the download root.
  std::string match(std::string_view stem) const;

  enum class Kind { kLiteral, kOptionalChar, kLoose, kLooseDeep, kId, kIdWithPage, kPage };
  struct Element {
    Kind kind;
    char c = 0;  // kLiteral, kOptionalChar
  };

 private:
  // One element list per choice of present and absent optional sections.
  std::vector<std::vector<Element>> variants_;
};

}  // namespace nimbrel
