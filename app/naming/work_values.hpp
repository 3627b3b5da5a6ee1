#pragma once
// The values behind the naming variables for one work, page index and task date, computed on
// first use. A render of the default rule touches four of the fifty variables, so computing only
// those (and reading only the settings they need, each once) is most of what keeps renders fast.
//
// One WorkValues lives for one render on one thread; it is not shared.
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace nimbrel {

class Settings;

namespace naming_detail {

// Indexes into Naming::variables(), in the table's order.
// clang-format off
enum Var : std::uint8_t {
  kId, kPid, kIdNum, kP, kPNum, kPageTitle, kPTitle, kPageType, kPageId, kPTag, kPageTag, kTitle, kUser,
  kUserId, kUserid, kTags, kTagsTranslate, kTagsTranslOnly, kBookmarkTags, kType, kTypeIllust, kTypeManga,
  kTypeUgoira, kTypeNovel, kAI, kHuman, kAge, kAgeR, kLike, kView, kBmk, kBmkId, kBmk1000, kRank, kDate,
  kUploadDate, kTaskDate, kPx, kCharCount, kSeriesTitle, kSeriesOrder, kSeriesId, kSl, kMultiImageFolder,
  kR18GFolder, kMatchTagFolder, kMatchTagFolder1, kMatchTagFolder2, kMatchBookmarkTagFolder1,
  kMatchBookmarkTagFolder2,
  kVarCount
};
// clang-format on

using VarSet = std::bitset<kVarCount>;

// The variable whose key is `name` (without braces), or -1.
int find_variable(std::string_view name);

// Values of these variables pass through sanitize_component before insertion.
bool is_cleaned(int var);

// The special folders, in the order render expands them.
inline constexpr std::array<Var, 7> kSpecialFolders = {kMultiImageFolder,       kR18GFolder,
                                                       kMatchTagFolder,         kMatchTagFolder1,
                                                       kMatchTagFolder2,        kMatchBookmarkTagFolder1,
                                                       kMatchBookmarkTagFolder2};

// Token text "{key}" of a variable.
std::string_view token_of(int var);

class WorkValues {
 public:
  // `work` and `task_date` must outlive this object.
  WorkValues(const Settings& settings, const Json& work, long long index, std::string_view task_date);

  // The context value, emoji already removed when the settings ask for it.
  const std::string& get(int var);

  // Setting reads that render needs beside the values.
  bool remove_emoji();
  long long max_filename_len();

 private:
  void compute(int var, std::string& out);
  std::string_view work_text(const char* key, std::string& scratch) const;
  const Json* work_field(const char* key) const;
  long long work_int(const char* key) const;
  int work_type() const;
  long long page_count() const;
  const std::string& page_number();
  std::string tag_text(const std::vector<std::string_view>& tags);
  std::vector<std::string_view> string_list(const char* key) const;
  std::string formatted_date(std::string_view value);
  std::string author_name();
  std::string folder_by_tags(const char* rows_key, bool with_translations);
  const Json& setting(const char* key);

  const Settings& settings_;
  const Json& work_;
  const int type_;
  const long long page_count_;
  long long index_;
  const bool whole_work_;  // Naming::kWholeWork: no page number
  std::string_view task_date_;

  std::array<std::string, kVarCount> values_;
  VarSet computed_;

  // List settings read so far in this render, by key: each is read once, and only when a value
  // needs it. Fixed storage, so references handed out stay valid; naming reads fewer lists than this.
  std::array<std::pair<const char*, Json>, 8> settings_read_{};
  std::size_t settings_count_ = 0;
  std::optional<bool> remove_emoji_;
  std::optional<std::string> separator_;
  std::optional<std::string> date_format_;
  std::optional<std::string> page_number_;
  std::optional<std::vector<std::pair<std::string, std::string>>> aliases_;  // lower-cased tag → alias
};

}  // namespace naming_detail
}  // namespace nimbrel
