#pragma once
#include "http/handler.hpp"

namespace nimbrel {

// The rule editors' two helpers: the variable list and the path preview for up to six pages of
// a work (the sample work, or one fetched from pixiv by id).
Json api_naming_variables(Services& services, const Request& req, const RouteParams& params);
Json api_naming_preview(Services& services, const Request& req, const RouteParams& params);

}  // namespace nimbrel
