#include <sys/socket.h>

#include "platform/sockets.hpp"

namespace nimbrel {

void allow_address_reuse(native_socket sock) {
  int yes = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void listen_with_full_backlog(native_socket sock) { ::listen(static_cast<int>(sock), SOMAXCONN); }

}  // namespace nimbrel
