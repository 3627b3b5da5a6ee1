#include "pixiv/failure_reason.hpp"

#include "platform/sockets.hpp"

namespace nimbrel {

FailureReason classify_failure(const TransferFailure& f) {
  using R = FailureReason;
  // The way to pixiv, as far as this attempt got: through the proxy, or straight.
  const R route = f.proxied ? R::proxy_failed : R::pixiv_unreachable;
  if (f.proxied && f.connect_code != 0 && (f.connect_code < 200 || f.connect_code > 299))
    return R::proxy_failed;
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return R::proxy_unreachable;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, the only connection curl makes is to the proxy.
      return f.proxied ? R::proxy_unreachable : R::pixiv_unreachable;
    case CURLE_COULDNT_RESOLVE_HOST:
      return route;
    case CURLE_PROXY:
      return R::proxy_failed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return R::tls;
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake cut by a reset is the network's doing (a block aimed at the server's name);
      // one the peer answered wrongly is TLS trouble.
      return net::is_connection_reset(f.os_error) ? route : R::tls;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      // After the request went out the connection worked; what broke it later is not a fault of
      // the way there that the user could fix.
      return f.request_sent ? R::unknown : route;
    default:
      return R::unknown;
  }
}

}  // namespace nimbrel
