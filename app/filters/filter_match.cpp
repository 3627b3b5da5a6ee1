/*
 * Decides whether a work record passes the user's filters. CompiledFilters reads the filter JSON
 * once into numbers, lower-cased needles, a type mask and a sorted blacklist; matches then runs
 * its tests in turn and stops at the first that fails, while tag_matches runs the tag test alone.
 * The overloads that take JSON compile it on each call, so a loop over many works should compile
 * once and pass the result. The text helpers return views into the record or into a buffer the
 * caller lends, and such a view is good only until that buffer is written again.
 */
#include "filters/filter_match.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "core/text.hpp"
#include "core/values.hpp"
#include "filters/filters.hpp"

namespace nimbrel {
namespace {

constexpr int kNovelType = 3;

// Points into `object` without copying, so the result lives no longer than the record. A
// non-object and a missing key both give null, which callers treat as "no value".
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

long long int_field(const Json& work, std::string_view key, long long fallback = 0) {
  const Json* value = field(work, key);
  if (value == nullptr) return fallback;
  if (value->is_number_integer()) return value->get<long long>();
  // Numbers kept as text are read too; what cannot be read counts as `fallback`, the same as a
  // missing key.
  return parse_int(*value, fallback).value_or(fallback);
}

// Views the stored string when the value is one, so the common case copies nothing; `scratch`
// holds the text form of anything else.
std::string_view text_field(const Json& work, std::string_view key, std::string& scratch) {
  const Json* value = field(work, key);
  // Missing and null both read as empty text, so callers need a single test for "no value".
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get_ref<const std::string&>();
  scratch = as_text(*value);
  return scratch;
}

// Records from older stores may hold 0/1 or text where a flag belongs; any non-empty, non-zero
// value counts as set.
bool truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value->get<long long>() != 0;
    case Json::value_t::number_float:
      return value->get<double>() != 0.0;
    default:
      // Text needs its own test because empty() on a JSON string is false even for "".
      return !value->empty() && !(value->is_string() && value->get_ref<const std::string&>().empty());
  }
}

// Has to cover every ASCII character that text::is_space accepts, or the shortcut in trim_view
// would return text with a space still at its end.
bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// Same result as text::trim, but a view: tags are trimmed once per work per test.
std::string_view trim_view(std::string_view s) {
  if (s.empty()) return s;
  auto front = static_cast<unsigned char>(s.front());
  auto back = static_cast<unsigned char>(s.back());
  // With plain ASCII at both ends there is nothing to trim and no need to decode the text.
  if (front < 0x80 && !is_ascii_space(front) && back < 0x80 && !is_ascii_space(back)) return s;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!text::is_space(text::next_code_point(s, next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards, so `end` moves up after each non-space character and stays behind
  // on trailing spaces. For " a b " begin is 1 and end goes to 2, then 4, giving "a b"; text of
  // spaces alone leaves end at begin, which is empty.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!text::is_space(text::next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

// Same result as text::lower, but text that lower-casing leaves unchanged (most tags: lower-case
// ASCII, kana, ideographs) is returned as a view; `buf` is reused for the rest.
std::string_view lower_view(std::string_view s, std::string& buf) {
  // `s` must not view `buf`, since `buf` is overwritten while `s` is still being read. The result
  // views one or the other and lasts only until that one changes.
  std::size_t pos = 0;
  bool copying = false;
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    std::size_t start = pos;
    char32_t lowered = 0;
    bool changed = false;
    if (c < 0x80) {
      ++pos;
      changed = c >= 'A' && c <= 'Z';
      lowered = c + 32;
    } else {
      char32_t cp = text::next_code_point(s, pos);
      // A real U+FFFD takes three bytes, so a replacement character that advanced by a single byte
      // marks a bad byte, which is then copied through unchanged.
      if (cp != 0xFFFD || pos - start > 1) {  // undecodable bytes are kept as they are
        lowered = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        changed = lowered != cp;
      }
    }
    // The first changed character starts the copy with the unchanged part before it; from then on
    // every character is appended, changed or not. For "abC" the copy starts as "ab" and gains
    // "c".
    if (changed && !copying) {
      buf.assign(s.substr(0, start));
      copying = true;
    }
    if (!copying) continue;
    if (changed) {
      text::append_utf8(buf, lowered);
    } else {
      buf.append(s.substr(start, pos - start));
    }
  }
  return copying ? std::string_view(buf) : s;
}

// Calls `visit` with every entry of the lists as text until it returns true.
template <typename Visit>
bool any_entry(std::initializer_list<const Json*> lists, Visit&& visit) {
  for (const Json* list : lists) {
    // An absent or malformed list is skipped like an empty one, so callers can pass the result of
    // field() unchecked.
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (item.is_string()) {
        if (visit(std::string_view(item.get_ref<const std::string&>()))) return true;
      } else if (!item.is_null()) {
        // This text ends with the loop step, so `visit` must not keep the view it is given.
        std::string item_text = as_text(item);
        if (visit(std::string_view(item_text))) return true;
      }
    }
  }
  return false;
}

// Only the tag side is lowered by the callers; needles must already be lower-case, as lowered_list
// makes them. "land" hits "landscape" unless `exact` is set.
bool tag_hit(std::string_view lowered_tag, std::string_view needle, bool exact) {
  return exact ? lowered_tag == needle : lowered_tag.find(needle) != std::string_view::npos;
}

bool any_tag_hits_any(std::initializer_list<const Json*> lists, const std::vector<std::string>& needles,
                      bool exact, std::string& buf) {
  return any_entry(lists, [&](std::string_view tag) {
    // `buf` is reused for the next tag, so all needles are tested against this one before moving
    // on.
    std::string_view lowered = lower_view(tag, buf);
    return std::any_of(needles.begin(), needles.end(),
                       [&](const std::string& needle) { return tag_hit(lowered, needle, exact); });
  });
}

bool every_needle_hit(std::initializer_list<const Json*> lists, const std::vector<std::string>& needles,
                      bool exact, std::string& buf) {
  // One pass over the tags, ticking needles off, so each tag is lower-cased once; the ticks live in
  // a word unless someone lists more than 64 tags.
  const bool small = needles.size() <= 64;
  std::uint64_t small_found = 0;
  std::vector<bool> big_found(small ? 0 : needles.size(), false);
  auto found = [&](std::size_t i) {
    return small ? ((small_found >> i) & 1U) != 0 : static_cast<bool>(big_found[i]);
  };
  auto tick = [&](std::size_t i) {
    if (small) {
      // The one is widened before the shift, because a plain int could not reach bits up to 63.
      small_found |= std::uint64_t{1} << i;
    } else {
      big_found[i] = true;
    }
  };
  std::size_t left = needles.size();
  any_entry(lists, [&](std::string_view tag) {
    std::string_view lowered = lower_view(tag, buf);
    // One tag may tick off several needles, and the needles may be met by tags from different
    // lists. With "cat" and "dog", the tag "Cat ears" takes `left` from 2 to 1 and "dog" takes it
    // to 0.
    for (std::size_t i = 0; i < needles.size(); ++i) {
      if (!found(i) && tag_hit(lowered, needles[i], exact)) {
        tick(i);
        --left;
      }
    }
    // Returning true only ends the walk early; the answer is read from `left` afterwards.
    return left == 0;
  });
  return left == 0;
}

bool passes_tags(const Json& work, const CompiledFilters& filters, std::string& buf) {
  if (filters.tags_include.empty() && filters.tags_exclude.empty()) return true;
  const Json* tags = field(work, "tags");
  const Json* translated = field(work, "tags_translated");
  // A work without tags fails any include list, and passes any exclude list.
  if (!filters.tags_include.empty()) {
    const Json* bookmark_tags = field(work, "bookmark_tags");
    bool hit = filters.tags_all ? every_needle_hit({tags, translated, bookmark_tags}, filters.tags_include,
                                                   filters.tags_exact, buf)
                                : any_tag_hits_any({tags, translated, bookmark_tags}, filters.tags_include,
                                                   filters.tags_exact, buf);
    if (!hit) return false;
  }
  // The user's own bookmark tags say how they filed a work, not what it is, so they never exclude.
  return filters.tags_exclude.empty() ||
         !any_tag_hits_any({tags, translated}, filters.tags_exclude, filters.tags_exact, buf);
}

// The first `count` code points.
std::string_view prefix_chars(std::string_view s, std::size_t count) {
  // Counts characters but cuts at a byte position, so a multi-byte character is never split.
  // Shorter text comes back whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < s.size() && n < count; ++n) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      text::next_code_point(s, pos);
    }
  }
  return s.substr(0, pos);
}

// `suffix` is lower-case ASCII. Only when the tail holds non-ASCII bytes can lower-casing the rest
// of the text change it, so the whole text is lower-cased only then.
bool ends_with_lowered(std::string_view s, std::string_view suffix) {
  if (s.size() >= suffix.size()) {
    std::string_view tail = s.substr(s.size() - suffix.size());
    // Some non-ASCII letters lower-case to ASCII, such as the Kelvin sign to "k", so a byte
    // comparison is conclusive only for an ASCII tail.
    bool ascii =
        std::all_of(tail.begin(), tail.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
      });
    }
  }
  return text::lower(s).ends_with(suffix);
}

bool passes_mark(CompiledFilters::Mark mode, bool marked) {
  switch (mode) {
    case CompiledFilters::Mark::kOnly:
      return marked;
    case CompiledFilters::Mark::kNon:
      return !marked;
    case CompiledFilters::Mark::kAll:
      break;
  }
  return true;
}

CompiledFilters::Mark read_mark(const Json* value) {
  std::string word = value ? as_text(*value) : std::string();
  if (word == "only") return CompiledFilters::Mark::kOnly;
  if (word == "non") return CompiledFilters::Mark::kNon;
  // A missing or unknown word switches the filter off rather than rejecting works.
  return CompiledFilters::Mark::kAll;
}

std::vector<std::string> lowered_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  for (const auto& item : read_filter_list(*value)) out.push_back(text::lower(item));
  return out;
}

}  // namespace

CompiledFilters::CompiledFilters(const Json& filters) {
  // Anything but an object leaves all members at their defaults.
  if (!filters.is_object()) return;
  auto get = [&filters](std::string_view key) { return field(filters, key); };
  auto text_of = [&get](std::string_view key) {
    const Json* value = get(key);
    return value ? as_text(*value) : std::string();
  };
  auto count_of = [&get](std::string_view key) {
    const Json* value = get(key);
    // An unreadable count becomes 0, which the tests in matches take as no limit.
    return value ? parse_int(*value, 0).value_or(0) : 0LL;
  };
  auto flag_of = [&get](std::string_view key) {
    const Json* value = get(key);
    return value ? parse_bool(*value, false) : false;
  };

  if (const Json* value = get("types")) {
    std::vector<std::string> names = read_filter_list(*value);
    if (!names.empty()) {
      // The mask is cleared only when names were given, so an empty list keeps the default.
      // Unknown names set no bit, and a list of nothing else lets no type through. A name's index
      // in kTypeNames must equal the work's type number: index 2 sets bit value 4, which matches
      // tests with 1 << 2.
      type_mask = 0;
      for (const auto& name : names) {
        auto it = std::find(kTypeNames.begin(), kTypeNames.end(), name);
        if (it != kTypeNames.end()) type_mask |= static_cast<std::uint8_t>(1U << (it - kTypeNames.begin()));
      }
    }
  }
  only_bookmarked = flag_of("only_bookmarked");
  // Dates stay text and are compared as text, which orders correctly only in the year-month-day
  // form the records begin with.
  date_from = text_of("date_from");
  date_to = text_of("date_to");
  tags_include = lowered_list(get("tags_include"));
  tags_exclude = lowered_list(get("tags_exclude"));
  tags_all = text_of("tags_mode") == "all";
  tags_exact = flag_of("tags_exact");
  title_include = text::lower(text_of("title_include"));
  title_exclude = text::lower(text_of("title_exclude"));
  bookmark_min = count_of("bookmark_min");
  bookmark_max = count_of("bookmark_max");
  like_min = count_of("like_min");
  view_min = count_of("view_min");
  page_min = count_of("page_min");
  page_max = count_of("page_max");
  width_min = count_of("width_min");
  height_min = count_of("height_min");
  r18 = read_mark(get("r18"));
  ai = read_mark(get("ai"));
  original = read_mark(get("original"));
  language = text::trim(text_of("language"));
  if (const Json* value = get("user_blacklist")) blacklist = read_filter_list(*value);
  // matches looks users up by binary search, which needs this order.
  std::sort(blacklist.begin(), blacklist.end());
  std::string format = text_of("format");
  // "png" becomes ".png", so that the address has to end in the extension, dot included.
  if (!format.empty() && format != "all") format_suffix = "." + format;
  std::string downloaded_word = text_of("downloaded");
  if (downloaded_word == "skip") downloaded = Downloaded::kSkip;
  if (downloaded_word == "only") downloaded = Downloaded::kOnly;
}

bool is_ai(const Json& work) {
  // The number decides without a look at the tags; any other value still leaves it to them.
  if (int_field(work, "ai_type") == 2) return true;
  std::string buf;
  return any_entry({field(work, "tags")}, [&buf](std::string_view tag) {
    std::string_view lowered = lower_view(tag, buf);
    // The whole tag has to equal an entry, and the entries must be lower-case to be found.
    return std::find(kAiTags.begin(), kAiTags.end(), lowered) != kAiTags.end();
  });
}

bool is_original(const Json& work) {
  std::string buf;
  // The work's own tags have to equal an entry in full; only translations are matched by prefix.
  if (any_entry({field(work, "tags")}, [&buf](std::string_view tag) {
        std::string_view lowered = lower_view(trim_view(tag), buf);
        return std::find(kOriginalTags.begin(), kOriginalTags.end(), lowered) != kOriginalTags.end();
      })) {
    return true;
  }
  // Translations come in many phrasings ("original", "original character", ...), so a prefix counts.
  return any_entry({field(work, "tags_translated")}, [&buf](std::string_view tag) {
    std::string_view lowered = lower_view(trim_view(tag), buf);
    return lowered == "原创" || lowered == "原創" || lowered.starts_with("original");
  });
}

bool tag_matches(const Json& work, const CompiledFilters& filters) {
  std::string buf;
  return passes_tags(work, filters, buf);
}

bool tag_matches(const Json& work, const Json& filters) {
  return tag_matches(work, CompiledFilters(filters));
}

bool matches(const Json& work, const CompiledFilters& filters, bool is_downloaded) {
  long long raw_type = int_field(work, "type");
  // An unknown type counts as 0, which also keeps the shift below within the mask.
  int type = raw_type >= 0 && raw_type <= 3 ? static_cast<int>(raw_type) : 0;
  if ((filters.type_mask & (1U << type)) == 0) return false;

  if (filters.only_bookmarked && !truthy(field(work, "bookmarked"))) return false;

  std::string scratch;
  if (!filters.date_from.empty() || !filters.date_to.empty()) {
    // Ten characters keep the date and drop the time, so both bounds include their day:
    // "2024-03-05T23:59:59+09:00" passes a date_to of "2024-03-05". The day is the one written in
    // the record, with no offset applied. A work without a date passes.
    std::string_view date = prefix_chars(text_field(work, "create_date", scratch), 10);
    if (!date.empty()) {
      if (!filters.date_from.empty() && date < std::string_view(filters.date_from)) return false;
      if (!filters.date_to.empty() && date > std::string_view(filters.date_to)) return false;
    }
  }

  std::string buf;
  if (!passes_tags(work, filters, buf)) return false;

  if (!filters.title_include.empty() || !filters.title_exclude.empty()) {
    // Two buffers are needed here: `scratch` may hold the title while lower_view writes its copy
    // to `buf`.
    std::string_view title = lower_view(text_field(work, "title", scratch), buf);
    if (!filters.title_include.empty() && title.find(filters.title_include) == std::string_view::npos)
      return false;
    if (!filters.title_exclude.empty() && title.find(filters.title_exclude) != std::string_view::npos)
      return false;
  }

  // A missing count reads as 0, so it fails any minimum above 0 but passes a maximum.
  long long bookmarks = int_field(work, "bookmark_count");
  if (bookmarks < filters.bookmark_min) return false;
  if (filters.bookmark_max > 0 && bookmarks > filters.bookmark_max) return false;
  if (int_field(work, "like_count") < filters.like_min) return false;
  if (int_field(work, "view_count") < filters.view_min) return false;

  if (filters.page_min > 0 || filters.page_max > 0) {
    // A record without a page count describes a single-page work.
    long long pages = int_field(work, "page_count", 1);
    if (filters.page_min > 0 && pages < filters.page_min) return false;
    if (filters.page_max > 0 && pages > filters.page_max) return false;
  }

  // A work without a recorded size reads as 0 and fails once a minimum is set.
  if (filters.width_min > 0 && int_field(work, "width") < filters.width_min) return false;
  if (filters.height_min > 0 && int_field(work, "height") < filters.height_min) return false;

  if (filters.r18 != CompiledFilters::Mark::kAll) {
    // Levels above 0 are treated alike; "non" keeps only works that are not above 0.
    long long restrict_level = int_field(work, "x_restrict");
    if (filters.r18 == CompiledFilters::Mark::kOnly && restrict_level == 0) return false;
    if (filters.r18 == CompiledFilters::Mark::kNon && restrict_level > 0) return false;
  }

  // The mode is checked first so that the walk over the tags is skipped when the filter is off.
  if (filters.ai != CompiledFilters::Mark::kAll && !passes_mark(filters.ai, is_ai(work))) return false;
  if (filters.original != CompiledFilters::Mark::kAll && !passes_mark(filters.original, is_original(work))) {
    return false;
  }

  // Other types ignore this filter. Part of the code is enough, so "zh" passes "zh-cn", but the
  // case must agree; a novel without a language fails.
  if (!filters.language.empty() && type == kNovelType) {
    if (text_field(work, "language", scratch).find(filters.language) == std::string_view::npos) return false;
  }

  if (!filters.blacklist.empty()) {
    std::string_view user_id = text_field(work, "user_id", scratch);
    if (!user_id.empty() &&
        std::binary_search(filters.blacklist.begin(), filters.blacklist.end(), user_id, std::less<>())) {
      return false;
    }
  }

  if (!filters.format_suffix.empty()) {
    // In a work record "original" is read as an address, unlike the filter key of that name, which
    // is an only/non mark. "url" stands in when it is empty, and a work with neither fails.
    std::string_view url = text_field(work, "original", scratch);
    if (url.empty()) url = text_field(work, "url", scratch);
    if (!ends_with_lowered(url, filters.format_suffix)) return false;
  }

  // The record itself does not tell whether a work was downloaded; the caller has to pass that in.
  switch (filters.downloaded) {
    case CompiledFilters::Downloaded::kSkip:
      return !is_downloaded;
    case CompiledFilters::Downloaded::kOnly:
      return is_downloaded;
    case CompiledFilters::Downloaded::kAll:
      break;
  }
  return true;
}

bool matches(const Json& work, const Json& filters, bool is_downloaded) {
  return matches(work, CompiledFilters(filters), is_downloaded);
}

}  // namespace nimbrel
