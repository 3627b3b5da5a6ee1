#pragma once
// pixiv's web API as the server uses it: each operation asks one path (or a few) through a
// PixivClient and returns normalised records. A PixivApi is a cheap view over a client; make one
// wherever a client is at hand.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "pixiv/client.hpp"

namespace nimbrel {

class PixivApi {
 public:
  explicit PixivApi(PixivClient& client) : client_(client) {}

  // {user_id, name, avatar} of the cookie's account, or null when the reply names none.
  Json self_info(const AbortCheck& abort = {});
  // {logged_in: true, user_id, name, avatar} or {logged_in: false, reason}; never throws.
  Json check_login(const AbortCheck& abort = {});

  Json illust_detail(const std::string& pid, const AbortCheck& abort = {});
  Json novel_detail(const std::string& nid, const AbortCheck& abort = {});
  // An illustration, or the novel of that id when no illustration has it.
  Json get_work(const std::string& pid, const AbortCheck& abort = {});
  std::vector<Json> pages(const std::string& pid, const AbortCheck& abort = {});
  Json ugoira_meta(const std::string& pid, const AbortCheck& abort = {});

  Json user_profile(const std::string& uid, const AbortCheck& abort = {});
  // {illust, manga, novel}: the author's work ids in reply order.
  Json user_all(const std::string& uid, const AbortCheck& abort = {});
  // Work id → Work from summaries fetched 48 ids at a time; failed batches are left out.
  Json user_works(const std::string& uid, const std::vector<std::string>& ids,
                  const std::string& kind = "illustManga", const AbortCheck& abort = {});

  Json search(const std::string& word, int page = 1, const std::string& order = "date_d",
              const std::string& mode = "all", const std::string& search_type = "artwork",
              const AbortCheck& abort = {});
  Json ranking(const std::string& mode = "daily", const std::string& date = "", int page = 1,
               const AbortCheck& abort = {});
  Json bookmarks(const std::string& uid, const std::string& tag = "", long long offset = 0,
                 long long limit = 48, const std::string& rest = "show", const AbortCheck& abort = {});
  Json following(const std::string& uid, int page = 1, const AbortCheck& abort = {});
  Json series(const std::string& series_id, int page = 1, const AbortCheck& abort = {});
  Json series_all(const std::string& series_id, const AbortCheck& abort = {});

  Json bookmark_data(const std::string& pid, const AbortCheck& abort = {});
  std::string novel_text(const std::string& nid, const AbortCheck& abort = {});

 private:
  bool has_cookie() const;

  PixivClient& client_;
};

// Percent-encodes every byte but letters, digits and "_.-~" (a blank becomes %20): a search word
// inside a path.
std::string path_escape(const std::string& text);

}  // namespace nimbrel
