#pragma once
// Socket settings of the server's listener.
#include <cstdint>
#include <string>

namespace nimbrel {

// A listening socket's handle as the system knows it (a descriptor; a SOCKET on Windows).
using native_socket = std::intptr_t;

// Address reuse only: a port whose last connections linger is free for a new listener.
void allow_address_reuse(native_socket sock);

// Listens again with the system's largest backlog.
void listen_with_full_backlog(native_socket sock);

}  // namespace nimbrel
