/*
 * Checks the route table as data, then the matcher that applies its patterns to paths. The first
 * test walks route_shapes() in order and compares each row with the ones before it, using covers
 * to decide from the patterns alone whether the earlier one takes the same paths. The second runs
 * route_matches on fixed examples. The helpers restate the rules for :id and :action, so a change
 * to those rules in the matcher has to be repeated here.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

// The views point into the caller's text, which must outlive them. A trailing slash yields an
// empty last segment: "/a/" gives "a" and "".
std::vector<std::string_view> segments(std::string_view pattern) {
  std::vector<std::string_view> out;
  while (!pattern.empty()) {
    pattern.remove_prefix(1);  // the "/"
    const auto slash = pattern.find('/');
    out.push_back(pattern.substr(0, slash));
    // The slash stays at the front for the next round to drop.
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  }
  return out;
}

bool is_action_word(std::string_view s) {
  return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

// Whether every path `later` takes is taken by `earlier` too.
bool covers(std::string_view earlier, std::string_view later) {
  const auto a = segments(earlier), b = segments(later);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == ":id") continue;
    // :action takes only lower-case words, so it covers "pause" but not :id, which can also stand
    // for "t 1".
    if (a[i] == ":action" && (b[i] == ":action" || (b[i].front() != ':' && is_action_word(b[i])))) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

TEST(RouteTable, RowsAreWellFormedAndNoneIsShadowedByAnEarlierOne) {
  const auto rows = route_shapes();
  ASSERT_GT(rows.size(), 50u);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const auto& row = rows[j];
    EXPECT_TRUE(row.pattern.starts_with("/api/")) << row.pattern;
    EXPECT_NE(row.methods, 0u) << row.pattern;
    // Only the low four bits may name a method.
    EXPECT_EQ(row.methods & ~15u, 0u) << row.pattern;
    for (auto segment : segments(row.pattern)) {
      EXPECT_FALSE(segment.empty()) << row.pattern;
      if (!segment.empty() && segment.front() == ':') {
        EXPECT_TRUE(segment == ":id" || segment == ":action") << row.pattern;
      }
    }
    // A row whose methods an earlier, wider row already answers would never be reached.
    for (std::size_t i = 0; i < j; ++i) {
      // Zero means no method is left over: 3 after an earlier 1 leaves 2, so that row can still be
      // reached.
      const bool methods_taken = (row.methods & ~rows[i].methods) == 0;
      EXPECT_FALSE(methods_taken && covers(rows[i].pattern, row.pattern))
          << row.pattern << " (row " << j << ") is never reached: row " << i << " " << rows[i].pattern
          << " answers first";
    }
  }
}

TEST(RouteTable, PatternsTakeWholeSegments) {
  struct Case {
    std::string_view pattern, path;
    bool matches;
    std::string id, action;
  };
  const Case cases[] = {
      {"/api/tasks", "/api/tasks", true, "", ""},
      {"/api/tasks", "/api/tasks/", false, "", ""},
      {"/api/tasks", "/api/taskss", false, "", ""},
      {"/api/tasks/:id", "/api/tasks/t 1", true, "t 1", ""},
      {"/api/tasks/:id", "/api/tasks/", false, "", ""},
      {"/api/tasks/:id", "/api/tasks/a/pause", false, "", ""},
      {"/api/tasks/:id/:action", "/api/tasks/a/pause", true, "a", "pause"},
      {"/api/tasks/:id/:action", "/api/tasks/a/Pause", false, "", ""},
      {"/api/tasks/:id/:action", "/api/tasks/a/", false, "", ""},
      {"/api/tasks/:id/:action", "/api/tasks//pause", false, "", ""},
      {"/api/tasks/:id/:action", "/api/tasks/a/pause/x", false, "", ""},
      {"/api/tasks/:id/items", "/api/tasks/bulk/items", true, "bulk", ""},
  };
  for (const auto& c : cases) {
    RouteParams params;
    EXPECT_EQ(route_matches(c.pattern, c.path, params), c.matches) << c.pattern << " " << c.path;
    // Captures are compared only on a match; what a failed match leaves in params is not pinned
    // down.
    if (c.matches) {
      EXPECT_EQ(params.id, c.id) << c.path;
      EXPECT_EQ(params.action, c.action) << c.path;
    }
  }
}

}  // namespace
}  // namespace nimbrel
