#include "naming/rule_pattern.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "naming/work_values.hpp"

namespace nimbrel {
namespace {

using naming_detail::find_variable;
using Kind = RulePattern::Kind;
using Element = RulePattern::Element;

// Each optional section doubles the variants; past this many the later ones count as present.
constexpr int kMaxOptionalSections = 6;
// The search of one path stops after this many steps (the longest id found by then counts), so a
// rule of many loose variables cannot make one odd file name cost seconds.
constexpr int kStepBudget = 20'000;
constexpr std::string_view kSeparators = "-_ ,&#";
constexpr std::string_view kEllipsis = "\u2026";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

Kind kind_of(int var) {
  using namespace naming_detail;
  switch (var) {
    case kId:
    case kPageId:
      return Kind::kIdWithPage;
    case kPid:
    case kIdNum:
      return Kind::kId;
    case kP:
    case kPNum:
      return Kind::kPage;
    // Raw values that may hold "/" (date formats, special folders) may span folders.
    case kDate:
    case kUploadDate:
    case kTaskDate:
      return Kind::kLooseDeep;
    default:
      for (auto folder : kSpecialFolders)
        if (folder == var) return Kind::kLooseDeep;
      return Kind::kLoose;
  }
}

// What the path cleaning makes of a literal character of the rule.
char cleaned_literal(char c) {
  if (c == '\\') return '/';
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return '_';
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return '_';
    default:
      return c;
  }
}

// The rule as a tree: literal characters, variables and optional sections.
struct Node {
  enum Type { kChar, kVar, kSection } type;
  Element element{};
  std::vector<Node> children;  // kSection
};

class Parser {
 public:
  explicit Parser(std::string_view rule) : rule_(rule), partner_(rule.size(), npos) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < rule.size(); ++i) {
      if (rule[i] == '[') open.push_back(i);
      if (rule[i] == ']' && !open.empty()) {
        partner_[open.back()] = i;
        partner_[i] = open.back();
        open.pop_back();
      }
    }
  }

  std::vector<Node> parse() { return parse(0, rule_.size()); }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // The variable of the token at `at`, and where the token ends; nullopt when there is none.
  std::optional<std::pair<int, std::size_t>> token_at(std::size_t at) const {
    if (rule_[at] != '{') return std::nullopt;
    std::size_t end = at + 1;
    while (end < rule_.size() && is_name_char(rule_[end])) ++end;
    if (end == at + 1 || end >= rule_.size() || rule_[end] != '}') return std::nullopt;
    int var = find_variable(rule_.substr(at + 1, end - at - 1));
    if (var < 0) return std::nullopt;
    return std::make_pair(var, end + 1);
  }

  bool holds(std::size_t from, std::size_t to, bool want_pair) const {
    for (std::size_t i = from; i < to; ++i) {
      if (want_pair && rule_[i] == '[' && partner_[i] != npos) return true;
      if (!want_pair && token_at(i)) return true;
    }
    return false;
  }

  static Node char_node(char c) { return Node{Node::kChar, Element{Kind::kLiteral, cleaned_literal(c)}, {}}; }

  std::vector<Node> parse(std::size_t from, std::size_t to) const {
    std::vector<Node> out;
    for (std::size_t i = from; i < to;) {
      if (auto token = token_at(i)) {
        out.push_back(Node{Node::kVar, Element{kind_of(token->first)}, {}});
        i = token->second;
        continue;
      }
      const std::size_t close = rule_[i] == '[' ? partner_[i] : npos;
      if (close == npos || close > to) {
        out.push_back(char_node(rule_[i++]));
        continue;
      }
      if (holds(i + 1, close, true)) {  // only innermost sections are optional
        out.push_back(char_node('['));
        for (auto& node : parse(i + 1, close)) out.push_back(std::move(node));
        out.push_back(char_node(']'));
      } else if (holds(i + 1, close, false)) {
        out.push_back(Node{Node::kSection, {}, parse(i + 1, close)});
      } else {
        for (std::size_t k = i; k <= close; ++k) out.push_back(char_node(rule_[k]));
      }
      i = close + 1;
    }
    return out;
  }

  std::string_view rule_;
  std::vector<std::size_t> partner_;
};

int count_sections(const std::vector<Node>& nodes) {
  int n = 0;
  for (const auto& node : nodes) n += node.type == Node::kSection ? 1 : 0;
  return n;
}

void flatten(const std::vector<Node>& nodes, unsigned present, int& section, std::vector<Element>& out) {
  for (const auto& node : nodes) {
    if (node.type != Node::kSection) {
      out.push_back(node.element);
    } else {
      const int index = section++;
      if (index >= kMaxOptionalSections || (present >> index & 1U))
        flatten(node.children, present, section, out);
    }
  }
}

bool is_loose(const Element& e) {
  return e.kind == Kind::kLoose || e.kind == Kind::kLooseDeep || e.kind == Kind::kPage;
}

// Render drops a separator joined to an empty variable and collapses the "/" of an empty folder,
// so beside a variable that may be empty, those characters may be missing.
void loosen_separators(std::vector<Element>& elements) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Element& e = elements[i];
    if (e.kind != Kind::kLiteral) continue;
    if (kSeparators.find(e.c) == std::string_view::npos && e.c != '/') continue;
    const bool beside =
        (i > 0 && is_loose(elements[i - 1])) || (i + 1 < elements.size() && is_loose(elements[i + 1]));
    if (beside) e.kind = Kind::kOptionalChar;
  }
}

bool has_id(const std::vector<Element>& elements) {
  for (const auto& e : elements)
    if (e.kind == Kind::kId || e.kind == Kind::kIdWithPage) return true;
  return false;
}

// Tries every way the elements can cover the text and keeps the longest id: a loose variable may
// be empty, and then a short number (a bookmark count, a page) can sit where the id would, while
// pixiv's ids are long. Returns false to keep looking; `best` holds the answer.
struct Matcher {
  const std::vector<Element>& elements;
  std::string_view s;
  std::string_view id;
  std::string_view best;
  int steps = 0;

  std::size_t digits_end(std::size_t pos) const {
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    return pos;
  }

  bool at(std::size_t i, std::size_t pos) {
    if (++steps > kStepBudget) return false;
    if (i == elements.size()) {
      if (pos == s.size() && id.size() > best.size()) best = id;
      return false;
    }
    const Element& e = elements[i];
    switch (e.kind) {
      case Kind::kLiteral:
        return pos < s.size() && s[pos] == e.c && at(i + 1, pos + 1);
      case Kind::kOptionalChar:
        return (pos < s.size() && s[pos] == e.c && at(i + 1, pos + 1)) || at(i + 1, pos);
      case Kind::kLoose:
      case Kind::kLooseDeep: {
        for (std::size_t end = pos;; ++end) {
          if (at(i + 1, end)) return true;
          if (end >= s.size() || (e.kind == Kind::kLoose && s[end] == '/')) return false;
        }
      }
      case Kind::kPage: {
        for (std::size_t end = digits_end(pos) + 1; end-- > pos;)
          if (at(i + 1, end)) return true;
        return false;
      }
      case Kind::kId:
      case Kind::kIdWithPage: {
        // A digit run is taken whole: a loose variable before it must not swallow its first digits.
        if (pos >= s.size() || !is_digit(s[pos]) || (pos > 0 && is_digit(s[pos - 1]))) return false;
        const std::size_t end = digits_end(pos);
        const std::string_view saved = id;
        id = s.substr(pos, end - pos);
        if (e.kind == Kind::kIdWithPage && s.substr(end).starts_with("_p")) {
          const std::size_t page_end = digits_end(end + 2);
          if (page_end > end + 2 && at(i + 1, page_end)) return true;
        }
        if (at(i + 1, end)) return true;
        id = saved;
        return false;
      }
    }
    return false;
  }
};

// A file name the length limit cut keeps its id at the end: "…-<id>…" (the id possibly with its
// page number), whatever the rule.
std::string shortened_name_id(std::string_view stem) {
  if (!stem.ends_with(kEllipsis)) return {};
  stem.remove_suffix(kEllipsis.size());
  std::size_t end = stem.size();
  std::size_t start = end;
  while (start > 0 && is_digit(stem[start - 1])) --start;
  if (start > 1 && stem[start - 1] == 'p' && stem[start - 2] == '_' && start < end) {
    end = start - 2;
    start = end;
    while (start > 0 && is_digit(stem[start - 1])) --start;
  }
  if (start == end || start == 0 || stem[start - 1] != '-') return {};
  return std::string(stem.substr(start, end - start));
}

}  // namespace

RulePattern::RulePattern(std::string_view rule) {
  while (!rule.empty() && (rule.front() == ' ' || rule.front() == '/')) rule.remove_prefix(1);
  while (!rule.empty() && (rule.back() == ' ' || rule.back() == '/')) rule.remove_suffix(1);
  const std::vector<Node> tree = Parser(rule).parse();
  const int sections = count_sections(tree);
  const int choices = 1 << std::min(sections, kMaxOptionalSections);
  for (int present = choices - 1; present >= 0; --present) {
    std::vector<Element> elements;
    int section = 0;
    flatten(tree, static_cast<unsigned>(present), section, elements);
    if (!has_id(elements)) continue;
    loosen_separators(elements);
    variants_.push_back(std::move(elements));
  }
}

std::string RulePattern::match(std::string_view stem) const {
  if (variants_.empty()) return {};
  for (std::size_t start = 0; start < stem.size();) {
    const std::string_view tail = stem.substr(start);
    std::string_view best;
    for (const auto& elements : variants_) {
      Matcher matcher{elements, tail, {}, {}};
      matcher.at(0, 0);
      if (matcher.best.size() > best.size()) best = matcher.best;
    }
    if (!best.empty()) return std::string(best);
    const std::size_t slash = stem.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::size_t slash = stem.rfind('/');
  return shortened_name_id(slash == std::string_view::npos ? stem : stem.substr(slash + 1));
}

}  // namespace nimbrel
