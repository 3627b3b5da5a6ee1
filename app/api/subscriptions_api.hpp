#pragma once
#include "server/routes.hpp"

namespace nimbrel {

// Follow subscriptions: list (GET) and create (POST).
Json api_subscriptions(App& app, const Request& req, const RouteParams& params);
// One subscription: edit (PUT), delete (DELETE), and the POST actions "check" and "toggle".
Json api_subscription(App& app, const Request& req, const RouteParams& params);

// The fields a create or an edit stores, from a request body laid over `base` (the stored record
// for an edit, null for a create): uid, name, enabled, interval_minutes, path, naming_rule,
// filters, options. Fetches the author's profile; refusals are ApiError 400 (and the pixiv errors
// of the profile lookup).
Json subscription_payload(App& app, const Json& body, const Json& base);

}  // namespace nimbrel
