#pragma once
// What an endpoint's function is given: the prepared request, the parameters its route pattern
// took from the path, and the services it may use. The route table (server/routes.cpp) maps each
// method and path to one such function.
#include <string>

#include "core/json.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace nimbrel {

class AccessGate;
class ArchiveImport;
struct Config;
class DownloadManager;
class EventLog;
class Naming;
class PixivClient;
class Scheduler;
class Settings;
class Store;
class ThumbCache;

// The ":id" and ":action" segments of the one-task and one-subscription paths.
struct RouteParams {
  std::string id;
  std::string action;
};

// The services of the running server, built and owned by App (server/app.*). Endpoints reach
// nothing else.
struct Services {
  const Config& config;
  Settings& settings;
  Store& store;
  // The long-lived client of the request threads (browsing, login checks, the proxy test).
  PixivClient& client;
  ThumbCache& thumbs;
  const Naming& naming;
  DownloadManager& downloads;
  Scheduler& scheduler;
  // The application log shown in the front end.
  const EventLog& events;
  double started;  // when the server started, seconds since the epoch
  // Set when the database could not be opened at start and a fresh one took its place.
  const std::string& database_notice;
  // Who may use the server from the network: sessions of the access password.
  AccessGate& access;
  // The background job that brings an existing download folder into the history.
  ArchiveImport& imports;
};

// An endpoint answering with a JSON result, which the route table wraps in the envelope.
using JsonHandler = Json (*)(Services&, const Request&, const RouteParams&);
// An endpoint building its whole reply (files, images, replies with an ETag).
using ReplyHandler = Reply (*)(Services&, const Request&, const RouteParams&);

}  // namespace nimbrel
