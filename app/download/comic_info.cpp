/*
 * Builds the ComicInfo.xml text for a work record. comic_info_xml reads each value through
 * field(), which turns gaps into empty strings, and writes it through element(), which drops empty
 * ones and escapes the rest; together they make optional data disappear without a test at each
 * call. The helpers between them reduce markup to plain text, merge tags with their translations,
 * split the date and guess the language. Nothing is kept between calls.
 */
#include "download/comic_info.hpp"

#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "core/values.hpp"
#include "core/xml.hpp"
#include "pixiv/work.hpp"

namespace nimbrel {

namespace {

// A missing key, a null and a record that is not an object all read as empty.
std::string field(const Json& work, const char* key) {
  if (!work.is_object()) return {};
  auto it = work.find(key);
  return it == work.end() || it->is_null() ? std::string() : as_text(*it);
}

// `name` is written as it is, so it must be a valid element name; the value alone is escaped.
void element(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  out += "  <";
  out += name;
  out += '>';
  out += xml_escape(value);
  out += "</";
  out += name;
  out += ">\n";
}

// The named entities pixiv's descriptions carry; a no-break space reads as a plain one.
constexpr std::array<std::pair<std::string_view, char32_t>, 6> kNamedEntities = {
    {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}}};

// `&name;` or `&#…;` at `pos` read as UTF-8; advances `pos` past it. Unknown text stays as it is.
bool read_entity(std::string_view s, std::size_t& pos, std::string& out) {
  const std::size_t end = s.find(';', pos);
  // Allows at most nine characters between "&" and ";", so a stray ampersand is not paired with a
  // distant semicolon. The longest plain numeric forms, "&#x10FFFF;" and "&#1114111;", need eight.
  if (end == std::string_view::npos || end - pos > 10) return false;
  const std::string_view name = s.substr(pos + 1, end - pos - 1);
  char32_t cp = 0;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char c : digits) {
      const int d = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                          : -1;
      // The limit is tested before multiplying, so `cp` stays within 32 bits. For "&#x41;" the
      // digits 4 and 1 give 4 * 16 + 1 = 65, "A".
      if (d < 0 || cp > 0x10FFFF) return false;
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    // Surrogates are not characters and have no valid UTF-8 form; such references stay in the text
    // as typed.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  } else {
    for (const auto& [known, value] : kNamedEntities) {
      if (name == known) cp = value;
    }
    // Zero means "not in the table", which works because no entry there has the value zero.
    if (cp == 0) return false;
  }
  // `out` and `pos` change only on success. After false the caller still stands on the "&" and
  // copies it as an ordinary character.
  text::append_utf8(out, cp);
  pos = end + 1;
  return true;
}

// The tag's name in lower case: "br", "/p"; empty for a comment or anything else.
std::string tag_name(std::string_view tag) {
  // Starts behind the "<" and stops at the first character that is not a letter, so "<br/>" and
  // "<BR />" both give "br" and "<!--" gives an empty name.
  std::size_t i = 1;
  std::string name;
  if (i < tag.size() && tag[i] == '/') name.push_back(tag[i++]);
  while (i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i])))
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i++]))));
  return name;
}

// Both ends belong to the range.
struct Range {
  char32_t first, last;
};

// True at the first code point inside one of the ranges; next_code_point moves `pos` forward,
// which is what ends the loop.
template <std::size_t N>
bool any_in(std::string_view s, const std::array<Range, N>& ranges) {
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = text::next_code_point(s, pos);
    for (const auto& r : ranges) {
      if (cp >= r.first && cp <= r.last) return true;
    }
  }
  return false;
}

// Hiragana and katakana without the middle dot and the long-vowel mark, which Chinese text uses
// too; then hangul syllables and jamo.
constexpr std::array<Range, 3> kKana = {{{0x3041, 0x30FA}, {0x30FD, 0x30FF}, {0x31F0, 0x31FF}}};
constexpr std::array<Range, 3> kHangul = {{{0xAC00, 0xD7A3}, {0x1100, 0x11FF}, {0x3130, 0x318F}}};

// Tags and their translations as one comma-separated list, each name once. A comma inside a
// name would split it for every reader, so it becomes the full-width comma.
std::string tag_list(const Json& work) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](std::string name) {
    // The replacement contains no ASCII comma, so searching again from the same place finds the
    // next one and the loop ends.
    for (std::size_t at = name.find(','); at != std::string::npos; at = name.find(',', at))
      name.replace(at, 1, "，");
    name = text::trim(name);
    // Compared in lower case, kept as first written: "Cat" followed by "cat" leaves "Cat". Names
    // that are blank after trimming are dropped.
    if (!name.empty() && seen.insert(text::lower(name)).second) names.push_back(std::move(name));
  };
  const Json tags = work.is_object() ? work.value("tags", Json::array()) : Json::array();
  const Json translated = work.is_object() ? work.value("tags_translated", Json::array()) : Json::array();
  // Translations are paired with tags by index, each right behind its tag; a shorter translation
  // list just adds nothing for the later tags.
  for (std::size_t i = 0; tags.is_array() && i < tags.size(); ++i) {
    add(as_text(tags[i]));
    if (translated.is_array() && i < translated.size()) add(as_text(translated[i]));
  }
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Year, month and day as written at the start of an ISO 8601 date; empty parts when it is not one.
void date_parts(const std::string& date, std::string& year, std::string& month, std::string& day) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (date.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(date[i]))) return false;
    }
    return true;
  };
  // The digit checks come first because they also prove the length: digits(8, 2) needs ten
  // characters, so reading date[4] and date[7] afterwards stays in bounds.
  if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2) || date[4] != '-' || date[7] != '-') return;
  year = date.substr(0, 4);
  // The trip through a number drops the leading zero: "03" becomes "3".
  month = std::to_string(std::stoi(date.substr(5, 2)));
  day = std::to_string(std::stoi(date.substr(8, 2)));
}

}  // namespace

std::string description_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t pos = 0; pos < html.size();) {
    const char c = html[pos];
    if (c == '<') {
      const std::size_t close = html.find('>', pos);
      // A "<" that is never closed is text, not a tag; the rest is copied unchanged, entities
      // included.
      if (close == std::string_view::npos) {
        out.append(html.substr(pos));
        break;
      }
      const std::string name = tag_name(html.substr(pos, close - pos + 1));
      if (name == "br" || name == "/p") out.push_back('\n');
      pos = close + 1;
    } else if (c == '&' && read_entity(html, pos, out)) {
      // read_entity has already moved `pos` past the semicolon.
      continue;
    } else if (c == '\r') {
      ++pos;
      // "\r\n" gives one line break, since the "\n" is copied on the next turn; a lone "\r"
      // becomes "\n".
      if (pos >= html.size() || html[pos] != '\n') out.push_back('\n');
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return text::trim(out);
}

std::string comic_age_rating(long long x_restrict) {
  if (x_restrict == 1) return "X18+";
  if (x_restrict == 2) return "R18+";
  return "";
}

std::string comic_language(const Json& work) {
  std::string given = text::trim(field(work, "language"));
  if (!given.empty()) return given;
  // Both texts are searched as one. Kana is tested first, so a text with kana and hangul counts as
  // Japanese.
  const std::string words = field(work, "title") + "\n" + field(work, "description");
  if (any_in(words, kKana)) return "ja";
  if (any_in(words, kHangul)) return "ko";
  return "";
}

std::string comic_info_xml(const Json& work, const std::vector<ComicInfoPage>& pages, std::string_view web) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<ComicInfo xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  element(out, "Title", text::trim(field(work, "title")));
  // A work in a series is one numbered book of it; the series' own title names the series.
  if (!field(work, "series_id").empty() && !field(work, "series_title").empty()) {
    element(out, "Series", field(work, "series_title"));
    element(out, "Number", field(work, "series_order"));
  }
  element(out, "Summary", description_text(field(work, "description")));
  std::string year, month, day;
  date_parts(field(work, "create_date"), year, month, day);
  element(out, "Year", year);
  element(out, "Month", month);
  element(out, "Day", day);
  element(out, "Writer", field(work, "user_name"));
  element(out, "Tags", tag_list(work));
  element(out, "Web", std::string(web));
  element(out, "PageCount", std::to_string(pages.size()));
  element(out, "LanguageISO", comic_language(work));
  // A missing type or restriction counts as 0.
  const long long type = to_int(work.is_object() ? work.value("type", Json(0)) : Json(0));
  element(out, "Manga", type == kManga ? "Yes" : "No");
  element(out, "AgeRating",
          comic_age_rating(to_int(work.is_object() ? work.value("x_restrict", Json(0)) : Json(0))));
  out += "  <Pages>\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Image counts from 0 in page order while the member names count from 1: Image "0" is the page
    // named "001".
    out += "    <Page Image=\"" + std::to_string(i) + "\"";
    if (i == 0) out += " Type=\"FrontCover\"";
    out += " ImageSize=\"" + std::to_string(pages[i].size) + "\"";
    // One unknown dimension leaves out both.
    if (pages[i].width > 0 && pages[i].height > 0) {
      out += " ImageWidth=\"" + std::to_string(pages[i].width) + "\" ImageHeight=\"" +
             std::to_string(pages[i].height) + "\"";
    }
    out += " />\n";
  }
  out += "  </Pages>\n</ComicInfo>\n";
  return out;
}

}  // namespace nimbrel
