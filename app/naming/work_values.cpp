/*
 * Turns one work's JSON record and the naming settings into the text of a single variable at a
 * time. get() is the way in: it fills a variable's slot once through compute(), strips emoji if
 * asked, and hands out a reference to the slot. compute() reads the record through small accessors
 * that treat an absent field as empty or zero, and leaves page numbers, tags, dates, the author
 * and matched folders to helpers. Settings used by several variables are kept in members after
 * their first read, so related variables share one lookup.
 */
#include "naming/work_values.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"
#include "core/values.hpp"
#include "filters/filter_match.hpp"
#include "naming/naming.hpp"
#include "settings/settings.hpp"

namespace nimbrel::naming_detail {
namespace {

// The same number as the novel entry, index 3, in the type tables of compute().
constexpr int kNovelType = 3;
constexpr std::string_view kFullWidthAt = "＠";

std::string decimal(long long n) { return std::to_string(n); }

// Present and neither null nor the empty text: what "the record has one" means for optional fields.
bool has_value(const Json* v) {
  return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : as_text(v); }

// A sign at position 0 is left alone, because cutting there would empty the name: "name@event"
// becomes "name", while "@name" stays whole.
void cut_before(std::string& name, std::string_view sign) {
  auto pos = name.find(sign);
  if (pos != std::string::npos && pos > 0) name.resize(pos);
}

}  // namespace

// Initialisation follows the member declaration order: work_ must come before type_ and
// page_count_, which read it, and page_count_ before index_. The minimum of one page keeps the
// clamp's upper bound at 0 or more. With 3 pages an index of 7 becomes 2. whole_work_ tests the
// raw argument, not the clamped index_.
WorkValues::WorkValues(const Settings& settings, const Json& work, long long index,
                       std::string_view task_date)
    : settings_(settings),
      work_(work),
      type_(static_cast<int>(work_int("type"))),
      page_count_(std::max(work_int("page_count"), 1LL)),  // absent or 0: one page
      index_(std::clamp(index, 0LL, page_count_ - 1)),
      whole_work_(index == Naming::kWholeWork),
      task_date_(task_date) {}

// Finds the key by its text, so equal literals from different places share a slot. Only the
// pointer to the key is stored, so the key must live as long as this object; the callers here pass
// string literals.
const Json& WorkValues::setting(const char* key) {
  for (std::size_t i = 0; i < settings_count_; ++i) {
    if (std::strcmp(settings_read_[i].first, key) == 0) return settings_read_[i].second;
  }
  // A ninth distinct key throws instead of writing past the eight slots. Growing the storage would
  // move the values and break references already handed out.
  if (settings_count_ == settings_read_.size())
    throw std::logic_error("naming reads more settings than it keeps");
  auto& slot = settings_read_[settings_count_++];
  slot = {key, settings_.get(key)};
  return slot.second;
}

// The optional separates "not read yet" from a stored false, so the setting is read once although
// get() asks for every non-empty value.
bool WorkValues::remove_emoji() {
  if (!remove_emoji_) remove_emoji_ = settings_.bool_setting("remove_emoji");
  return *remove_emoji_;
}

long long WorkValues::max_filename_len() { return settings_.int_setting("max_filename_len"); }

// nullptr means the key is absent or the record is not an object. A field holding JSON null still
// gives a valid pointer, so callers that care test is_null() themselves.
const Json* WorkValues::work_field(const char* key) const {
  if (!work_.is_object()) return nullptr;
  auto it = work_.find(key);
  return it == work_.end() ? nullptr : &*it;
}

// The view points into the record for a string and into scratch for other types. Scratch must
// therefore outlive the view, and a second call with the same scratch may overwrite the text
// behind the first view.
std::string_view WorkValues::work_text(const char* key, std::string& scratch) const {
  const Json* v = work_field(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  scratch = as_text(*v);
  return scratch;
}

// Absent and unconvertible values both give 0, so callers cannot tell them from a real zero.
long long WorkValues::work_int(const char* key) const {
  const Json* v = work_field(key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<long long>();
  return to_int(*v, 0);
}

int WorkValues::work_type() const { return type_; }

long long WorkValues::page_count() const { return page_count_; }

// The views point into the record's own strings, so nothing is copied. A field that is not an
// array gives an empty list, and entries that are not strings are skipped.
std::vector<std::string_view> WorkValues::string_list(const char* key) const {
  std::vector<std::string_view> out;
  const Json* v = work_field(key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

// Empty for novels, for whole-work names and where the settings drop the serial. Otherwise it is
// the zero-based index plus serial_start: index 4, start 1 and a padding length of 3 give "005".
const std::string& WorkValues::page_number() {
  if (page_number_) return *page_number_;
  // Filled with an empty string first, so the early returns below also leave a cached answer.
  page_number_.emplace();
  if (work_type() == kNovelType || whole_work_) return *page_number_;
  const long long pages = page_count();
  if (index_ == 0 && pages == 1 && settings_.bool_setting("no_serial_no_single")) return *page_number_;
  if (pages > 1 && settings_.bool_setting("no_serial_no_multi")) return *page_number_;
  std::string number = decimal(index_ + settings_.int_setting("serial_start"));
  if (settings_.bool_setting("zero_padding")) {
    const long long width = settings_.int_setting("zero_padding_length");
    // Comparing as signed numbers before subtracting keeps the unsigned difference from wrapping.
    // A number already as wide as the setting, or a negative width, is left unpadded.
    if (static_cast<long long>(number.size()) < width)
      number.insert(0, static_cast<std::size_t>(width) - number.size(), '0');
  }
  *page_number_ = std::move(number);
  return *page_number_;
}

// Replaces tags by their aliases, drops repeats and joins the rest in their original order. If a
// and b both have the alias X, the tags a, b, c with separator "," become "X,c".
std::string WorkValues::tag_text(const std::vector<std::string_view>& tags) {
  // Flattens the rows into (lower-cased tag, alias) pairs once per object. Rows with a blank alias
  // or without a tags array add nothing.
  if (!aliases_) {
    aliases_.emplace();
    const Json& rows = setting("tag_aliases");
    if (rows.is_array()) {
      for (const auto& row : rows) {
        if (!row.is_object()) continue;
        std::string alias = text::trim(text_of(row.value("alias", Json(""))));
        auto tags_it = row.find("tags");
        if (alias.empty() || tags_it == row.end() || !tags_it->is_array()) continue;
        for (const auto& tag : *tags_it) {
          std::string name = text_of(tag);
          if (!name.empty()) aliases_->emplace_back(text::lower(name), alias);
        }
      }
    }
  }
  if (!separator_) {
    separator_ = settings_.text_setting("tags_separator");
    // An empty separator would run the tags together; the default stands in for it.
    if (separator_->empty()) separator_ = setting_key("tags_separator").fallback.get<std::string>();
  }
  const std::string_view separator = *separator_;

  std::vector<std::string_view> kept;
  kept.reserve(tags.size());
  std::string out;
  for (std::string_view tag : tags) {
    if (!aliases_->empty()) {
      // A later row wins over an earlier one for the same tag.
      const std::string lowered = text::lower(tag);
      for (auto it = aliases_->rbegin(); it != aliases_->rend(); ++it) {
        if (it->first == lowered) {
          // The view now points into aliases_, which is not changed again once built, so it stays
          // valid in kept.
          tag = it->second;
          break;
        }
      }
    }
    // Checked after aliasing, so two tags that share an alias appear once. The comparison respects
    // case: "Cat" and "cat" both stay unless an alias merges them.
    if (std::find(kept.begin(), kept.end(), tag) != kept.end()) continue;
    if (!kept.empty()) out += separator;
    out += tag;
    kept.push_back(tag);
  }
  return out;
}

// An empty date returns before the format setting is read.
std::string WorkValues::formatted_date(std::string_view value) {
  if (value.empty()) return {};
  if (!date_format_) date_format_ = settings_.text_setting("date_format");
  return format_date(value, *date_format_);
}

// A name set for this user id in user_names wins over the record's user_name, and a blank entry
// falls back to the record. The cut at the at sign applies to either source.
std::string WorkValues::author_name() {
  std::string scratch;
  std::string name;
  const std::string_view user_id = work_text("user_id", scratch);
  const Json& names = setting("user_names");
  if (names.is_object() && !user_id.empty()) {
    auto it = names.find(std::string(user_id));
    if (it != names.end()) name = text_of(*it);
  }
  // Reusing scratch may overwrite the text behind user_id, which is no longer needed here.
  if (name.empty()) name = std::string(work_text("user_name", scratch));
  if (settings_.bool_setting("remove_at_from_username")) {
    cut_before(name, "@");
    cut_before(name, kFullWidthAt);
  }
  return name;
}

// The order of the rows decides, not the order of the tags: the first row whose tag the work
// carries supplies the folder. Both sides are lower-cased, and row tags are also trimmed. If that
// row's folder is blank the result is empty, and later rows are not tried.
std::string WorkValues::folder_by_tags(const char* rows_key, bool with_translations) {
  const Json& rows = setting(rows_key);
  if (!rows.is_array() || rows.empty()) return {};
  std::vector<std::string> lowered;
  for (std::string_view tag : string_list(with_translations ? "tags" : "bookmark_tags"))
    lowered.push_back(text::lower(tag));
  if (with_translations) {
    for (std::string_view tag : string_list("tags_translated")) lowered.push_back(text::lower(tag));
  }
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    std::string tag = text::lower(text::trim(text_of(row.value("tag", Json("")))));
    if (tag.empty() || std::find(lowered.begin(), lowered.end(), tag) == lowered.end()) continue;
    return text::trim(text_of(row.value("folder", Json(""))));
  }
  return {};
}

// A separate bit marks a slot as done because an empty string is a valid result. The slots sit in
// a fixed array, so a nested get() for another variable, as kId makes for kPid, does not move the
// one being filled. var must be below kVarCount.
const std::string& WorkValues::get(int var) {
  std::string& slot = values_[var];
  if (!computed_.test(var)) {
    computed_.set(var);
    compute(var, slot);
    if (!slot.empty() && remove_emoji()) slot = nimbrel::remove_emoji(slot);
  }
  return slot;
}

// out arrives empty, and a case with nothing to say leaves it so.
void WorkValues::compute(int var, std::string& out) {
  std::string scratch;
  // Relies on the enum order: each case that uses type lies between kPageType and kTypeNovel. A
  // type variable placed outside that range would see 0 and be named as an illustration.
  const int type = var >= kPageType && var <= kTypeNovel ? work_type() : 0;
  switch (var) {
    case kPid:
    case kIdNum: {
      std::string_view id = work_text("id", scratch);
      out = id.empty() ? std::string(work_text("pid", scratch)) : std::string(id);
      break;
    }
    case kId:
    case kPageId: {
      // Goes through get() so the id is shared with kPid. Id 123 with page number 2 gives
      // "123_p2"; without a page number it is just "123".
      out = get(kPid);
      const std::string& page = page_number();
      if (!page.empty()) {
        out += "_p";
        out += page;
      }
      break;
    }
    case kP:
    case kPNum:
      out = page_number();
      break;
    case kTitle:
    case kPageTitle:
    case kPTitle:
      out = work_text("title", scratch);
      break;
    case kPTag:
    case kPageTag: {
      auto marks = string_list("bookmark_tags");
      // Only the first bookmark tag is used, but it still passes through the alias table.
      if (!marks.empty()) out = tag_text({marks.front()});
      break;
    }
    case kPageType: {
      static constexpr const char* kNames[] = {"illust", "manga", "ugoira", "novel"};
      // An unknown type such as 5 is named "illust" here, while the single-type variables such as
      // kTypeIllust stay empty for it.
      out = type >= 0 && type <= 3 ? kNames[type] : "illust";
      break;
    }
    case kType: {
      static constexpr const char* kNames[] = {"Illustration", "Manga", "Ugoira", "Novel"};
      out = type >= 0 && type <= 3 ? kNames[type] : "Illustration";
      break;
    }
    case kTypeIllust:
      if (type == 0) out = "Illustration";
      break;
    case kTypeManga:
      if (type == 1) out = "Manga";
      break;
    case kTypeUgoira:
      if (type == 2) out = "Ugoira";
      break;
    case kTypeNovel:
      if (type == 3) out = "Novel";
      break;
    case kUser:
      out = author_name();
      break;
    case kUserId:
    case kUserid:
      out = work_text("user_id", scratch);
      break;
    case kTags:
      out = tag_text(string_list("tags"));
      break;
    case kTagsTranslate:
    case kTagsTranslOnly: {
      const auto tags = string_list("tags");
      const auto translations = string_list("tags_translated");
      std::vector<std::string_view> list;
      // Room for each tag plus its translation.
      list.reserve(tags.size() * 2);
      for (std::size_t i = 0; i < tags.size(); ++i) {
        // The two lists are paired by position, and the translations may be shorter. With tags a,
        // b and the single translation x, kTagsTranslate lists a, x, b and kTagsTranslOnly lists
        // x, b.
        std::string_view translation = i < translations.size() ? translations[i] : std::string_view();
        if (var == kTagsTranslate) {
          list.push_back(tags[i]);
          if (!translation.empty() && translation != tags[i]) list.push_back(translation);
        } else {
          list.push_back(translation.empty() ? tags[i] : translation);
        }
      }
      out = tag_text(list);
      break;
    }
    case kBookmarkTags:
      out = tag_text(string_list("bookmark_tags"));
      break;
    case kAI:
      if (is_ai(work_)) out = "AI";
      break;
    case kHuman:
      if (!is_ai(work_)) out = "Human";
      break;
    case kAge:
    case kAgeR: {
      // Values other than 1 and 2 give "All Ages" for kAge but nothing for kAgeR, which names
      // restricted works only.
      const long long x = work_int("x_restrict");
      if (x == 1) {
        out = "R-18";
      } else if (x == 2) {
        out = "R-18G";
      } else if (var == kAge) {
        out = "All Ages";
      }
      break;
    }
    case kLike:
      out = decimal(work_int("like_count"));
      break;
    case kView:
      out = decimal(work_int("view_count"));
      break;
    case kBmk:
      out = decimal(work_int("bookmark_count"));
      break;
    case kBmkId:
      out = work_text("bookmark_id", scratch);
      break;
    case kBmk1000: {
      const long long count = work_int("bookmark_count");
      // Integer division rounds down to whole thousands: 2750 gives "2000+", and 999 gives "0+".
      out = count < 1000 ? "0+" : decimal(count / 1000) + "000+";
      break;
    }
    case kRank: {
      const Json* rank = work_field("rank");
      if (has_value(rank)) out = "#" + text_of(*rank);
      break;
    }
    case kDate:
      out = formatted_date(work_text("create_date", scratch));
      break;
    case kUploadDate:
      out = formatted_date(work_text("upload_date", scratch));
      break;
    case kTaskDate:
      out = formatted_date(task_date_);
      break;
    case kPx: {
      const long long width = work_int("width");
      const long long height = work_int("height");
      // Both sides must be known; one missing dimension leaves the text empty, not "0x800".
      if (width != 0 && height != 0) out = decimal(width) + "x" + decimal(height);
      break;
    }
    case kCharCount: {
      const long long count = work_int("char_count");
      if (count != 0) out = decimal(count);
      break;
    }
    case kSeriesTitle:
      out = work_text("series_title", scratch);
      break;
    case kSeriesOrder: {
      const Json* order = work_field("series_order");
      if (has_value(order)) out = "#" + text_of(*order);
      break;
    }
    case kSeriesId: {
      const Json* id = work_field("series_id");
      if (id != nullptr && !id->is_null()) out = text_of(*id);
      break;
    }
    case kSl: {
      const Json* sl = work_field("sl");
      // Converting numbers to an integer first keeps a value stored as a float from printing a
      // fraction.
      if (sl != nullptr && !sl->is_null()) out = sl->is_number() ? decimal(to_int(*sl)) : text_of(*sl);
      break;
    }
    case kMultiImageFolder: {
      std::string folder = text::trim(settings_.text_setting("multi_image_folder"));
      // The minimum is inclusive: with a setting of 3, a work of three pages gets the folder.
      if (!folder.empty() && page_count() >= settings_.int_setting("multi_image_folder_min_pages"))
        out = std::move(folder);
      break;
    }
    case kR18GFolder: {
      const long long x = work_int("x_restrict");
      if (x == 1 || x == 2) out = text::trim(settings_.text_setting("r18_g_folder"));
      break;
    }
    case kMatchTagFolder:
      out = folder_by_tags("match_tag_folders", true);
      break;
    case kMatchTagFolder1:
    case kMatchTagFolder2:
      // Copies the cached result, so the rows are matched against the tags only once for these
      // variables.
      out = get(kMatchTagFolder);
      break;
    case kMatchBookmarkTagFolder1:
      out = folder_by_tags("match_bookmark_tag_folders", false);
      break;
    case kMatchBookmarkTagFolder2:
      out = get(kMatchBookmarkTagFolder1);
      break;
    default:
      break;
  }
}

}  // namespace nimbrel::naming_detail
