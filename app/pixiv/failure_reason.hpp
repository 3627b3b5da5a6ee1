#pragma once
// Where a failed transfer broke, read from what libcurl reports about it: the proxy, the way to
// pixiv, or TLS. The page names the cause and its fix from this (pixiv/errors.hpp).
#include <curl/curl.h>

#include "pixiv/errors.hpp"

namespace nimbrel {

struct TransferFailure {
  CURLcode code = CURLE_OK;
  bool proxied = false;       // a proxy was in use
  long connect_code = 0;      // an HTTP proxy's answer to CONNECT; 0 when none came
  long os_error = 0;          // the system's error number of the last network call
  bool request_sent = false;  // the connection was up and the request had gone out
};

FailureReason classify_failure(const TransferFailure& failure);

}  // namespace nimbrel
