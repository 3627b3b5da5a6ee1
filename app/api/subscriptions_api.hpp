#pragma once
// Follow subscriptions: the list, creation, and one subscription's edit, deletion, manual check
// and switch. Every one-subscription endpoint answers 404 "订阅不存在" for an unknown id first.
#include "http/handler.hpp"

namespace nimbrel {

Json api_subscriptions_list(Services& services, const Request& req, const RouteParams& params);
Json api_subscription_create(Services& services, const Request& req, const RouteParams& params);
Json api_subscription_update(Services& services, const Request& req, const RouteParams& params);
Json api_subscription_delete(Services& services, const Request& req, const RouteParams& params);
// Starts a check in the background and answers at once ("accepted").
Json api_subscription_check(Services& services, const Request& req, const RouteParams& params);
// Switches the subscription on or off (body "enabled", else the opposite of its state).
Json api_subscription_toggle(Services& services, const Request& req, const RouteParams& params);
// Refusals of a known subscription: a POST action that does not exist (404), any other method (405).
Json api_subscription_unknown_action(Services& services, const Request& req, const RouteParams& params);
Json api_subscription_not_allowed(Services& services, const Request& req, const RouteParams& params);

// The fields a create or an edit stores, from a request body laid over `base` (the stored record
// for an edit, null for a create): uid, name, enabled, interval_minutes, path, naming_rule,
// filters, options. Fetches the author's profile; refusals are ApiError 400 (and the pixiv errors
// of the profile lookup).
Json subscription_payload(Services& services, const Json& body, const Json& base);

}  // namespace nimbrel
