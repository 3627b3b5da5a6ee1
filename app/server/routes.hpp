#pragma once
// The whole API surface: one table (routes.cpp) maps a method and a path to one endpoint.
#include "http/handler.hpp"

namespace nimbrel {

// Answers an API request through the first route whose methods and path pattern match; a path
// that no route answers ends in 404 "接口不存在：<path>". JSON endpoints' results go out in the
// envelope; every error becomes its reply here (the file endpoints log theirs as such).
Reply dispatch(Services& services, const Request& req);

}  // namespace nimbrel
