#pragma once
// GET /api/file?path=…: a file under the download root, streamed (byte ranges are cut by the
// HTTP front). Refuses paths that leave the download root.
#include "http/handler.hpp"

namespace nimbrel {

Reply api_file(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
