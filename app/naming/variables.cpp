// The variable table, the token lookup and the sample work of previews and rule validation.
#include <array>

#include "naming/naming.hpp"
#include "naming/work_values.hpp"

namespace nimbrel {

// Holds the fixed data behind naming rules: the table of variables, an illustrative work, and an
// index that turns a token name into a variable number. A variable's number is its row in the
// table, and the k… constants used for switching rely on the same numbering, so table order and
// constants must change together. The index is built from the table on first use. RulePattern
// looks names up here while parsing a rule and takes a negative result to mean that the braces are
// plain text. Everything is a function-local static, built once and then only read.
const std::vector<NamingVariable>& Naming::variables() {
  static const std::vector<NamingVariable> table = {
      {"id", "作品 ID，多图时带页号（如 123456_p0）"},
      {"pid", "作品 ID"},
      {"id_num", "作品 ID（同 pid）"},
      {"p", "页号，从 0 开始（受序号设置影响）"},
      {"p_num", "页号（同 p）"},
      {"page_title", "当前作品标题"},
      {"p_title", "当前作品标题"},
      {"page_type", "作品类型（illust/manga/ugoira/novel）"},
      {"page_id", "页面 ID（多图带页号）"},
      {"p_tag", "当前页标签（通常为空）"},
      {"page_tag", "当前页标签（通常为空）"},
      {"title", "作品标题"},
      {"user", "作者名（受用户名映射影响）"},
      {"user_id", "作者 UID"},
      {"userid", "作者 UID（同 user_id）"},
      {"tags", "作品标签，按标签分隔符连接"},
      {"tags_translate", "原文标签 + 翻译标签"},
      {"tags_transl_only", "翻译标签（无翻译时用原文）"},
      {"bookmark_tags", "当前账号的收藏标签"},
      {"type", "作品类型英文名"},
      {"type_illust", "仅插画时输出 Illustration"},
      {"type_manga", "仅漫画时输出 Manga"},
      {"type_ugoira", "仅动图时输出 Ugoira"},
      {"type_novel", "仅小说时输出 Novel"},
      {"AI", "AI 作品输出 AI"},
      {"human", "非 AI 作品输出 Human"},
      {"age", "All Ages / R-18 / R-18G"},
      {"age_r", "R-18 / R-18G，全年龄为空"},
      {"like", "点赞数"},
      {"view", "浏览数"},
      {"bmk", "收藏数"},
      {"bmk_id", "收藏 ID"},
      {"bmk_1000", "收藏数的千位简化（如 12000+）"},
      {"rank", "排行榜名次（#1）"},
      {"date", "作品创建日期"},
      {"upload_date", "作品上传日期"},
      {"task_date", "任务创建日期"},
      {"px", "尺寸（宽x高）"},
      {"char_count", "小说字数"},
      {"series_title", "系列标题"},
      {"series_order", "系列内序号（#1）"},
      {"series_id", "系列 ID"},
      {"sl", "作品分级值"},
      {"multi_image_folder", "多图作品附加文件夹规则"},
      {"r18_g_folder", "R-18(G) 作品附加文件夹"},
      {"match_tag_folder", "按作品标签建立文件夹"},
      {"match_tag_folder1", "按作品标签建立文件夹"},
      {"match_tag_folder2", "按第二组标签建立文件夹"},
      {"match_bookmark_tag_folder1", "按收藏标签建立文件夹"},
      {"match_bookmark_tag_folder2", "按第二组收藏标签建立文件夹"},
  };
  return table;
}

// The lambda runs once, on the first call, and every caller shares the same const record.
const Json& Naming::sample_work() {
  // The record as normalize_work shapes it, so previews exercise the same fields as downloads.
  static const Json work = [] {
    Json w = Json::object();
    w["id"] = "123456789";
    w["title"] = "サンプル作品 ～サンプル～";
    w["description"] = "";
    w["type"] = 0;
    w["user_id"] = "654321";
    w["user_name"] = "サンプル作家";
    // The offset matters: format_date keeps the value's own, so HH gives 12 here, not the 03 of
    // UTC.
    w["create_date"] = "2024-03-05T12:34:56+09:00";
    w["upload_date"] = "";
    w["tags"] = Json::array({"オリジナル", "女の子", "風景"});
    w["tags_translated"] = Json::array({"原创", "女孩", "风景"});
    w["bookmark_tags"] = Json::array({"お気に入り"});
    w["bookmark_count"] = 1234;
    w["like_count"] = 567;
    w["view_count"] = 8901;
    w["comment_count"] = 0;
    w["tools"] = Json::array();
    w["restrict"] = 0;
    w["visible"] = true;
    w["is_original"] = true;
    w["manga_award_type"] = 0;
    w["bookmark_restrict"] = 0;
    w["comment_access_control"] = 0;
    w["page_count"] = 3;
    w["width"] = 1200;
    w["height"] = 1600;
    w["x_restrict"] = 0;
    // The key is present but holds JSON null, so a reader cannot assume a number here.
    w["sl"] = nullptr;
    w["ai_type"] = 0;
    w["cover_url"] = "";
    w["url"] = "";
    w["thumb"] = "";
    w["original"] = "";
    w["bookmarked"] = true;
    w["bookmark_id"] = "";
    w["series_id"] = "12345";
    w["series_title"] = "サンプルシリーズ";
    w["series_order"] = 2;
    w["language"] = "";
    w["char_count"] = 4200;
    return w;
  }();
  return work;
}

namespace naming_detail {
namespace {

struct NameIndex {
  std::string_view name;
  int var;
};

// Names grouped by length: a lookup compares at most a handful of names of the right length.
struct Lookup {
  // Raise this when a longer name joins the table: by_length has slots 0 to 26, and at() in the
  // constructor throws std::out_of_range beyond them.
  static constexpr std::size_t kLongest = 26;  // match_bookmark_tag_folder1
  std::array<std::vector<NameIndex>, kLongest + 1> by_length;
  std::array<std::string, kVarCount> tokens;

  Lookup() {
    const auto& table = Naming::variables();
    // Needs a table of at least kVarCount rows, as table[i] is not bounds-checked.
    for (int i = 0; i < kVarCount; ++i) {
      by_length.at(table[i].key.size()).push_back({table[i].key, i});
      // Kept as owned strings so that token_of can hand out views without building the text on
      // each call.
      tokens[i] = "{" + std::string(table[i].key) + "}";
    }
  }
};

const Lookup& lookup() {
  static const Lookup instance;
  return instance;
}

}  // namespace

// Returns -1 for an unknown name; case counts, so "AI" is found and "ai" is not. For "title", slot
// 5 is searched in table order: p_num, p_tag, then title.
int find_variable(std::string_view name) {
  // Must come before the indexing below, which has no check of its own.
  if (name.empty() || name.size() > Lookup::kLongest) return -1;
  for (const auto& entry : lookup().by_length[name.size()]) {
    if (entry.name == name) return entry.var;
  }
  return -1;
}

// `var` must be from 0 to kVarCount - 1, so rule out find_variable's -1 first. The view stays
// valid because the index is never rebuilt.
std::string_view token_of(int var) { return lookup().tokens[var]; }

// A new variable gives false until it is listed here.
bool is_cleaned(int var) {
  switch (var) {
    // clang-format off
    case kTitle: case kUser: case kTags: case kTagsTranslate: case kTagsTranslOnly: case kBookmarkTags:
    case kSeriesTitle: case kPageTitle: case kPTitle: case kPTag: case kPageTag:
      return true;
    // clang-format on
    default:
      return false;
  }
}

}  // namespace naming_detail
}  // namespace nimbrel
