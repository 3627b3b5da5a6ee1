/*
 * Looks a connection up among the process's own descriptors and ends it without the HTTP library's
 * help. The search walks /proc/self/fd and compares both endpoints of each connected socket with
 * the four given values. The match is then overwritten in place by one half of a socket pair whose
 * other half is closed; if no socket matches or no pair can be made, nothing changes.
 */
#include "platform/connection_close.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace nimbrel {
namespace {

// Hosts are compared as text, so `host` must be spelled as inet_ntop prints it: "::1" matches,
// "0:0:0:0:0:0:0:1" does not.
bool same_endpoint(const sockaddr_storage& addr, const std::string& host, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int actual_port = -1;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    actual_port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    actual_port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  return actual_port == port && host == text;
}

int find_socket(const std::string& remote_addr, int remote_port, const std::string& local_addr,
                int local_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // atoi gives 0 for "." and "..", so this skips them along with the standard streams and the
    // listing's own descriptor.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    // Fails for plain files and listening sockets, which have no peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) continue;
    if (same_endpoint(peer, remote_addr, remote_port) && same_endpoint(self, local_addr, local_port)) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

void end_connection(const std::string& remote_addr, int remote_port, const std::string& local_addr,
                    int local_port) {
  int fd = find_socket(remote_addr, remote_port, local_addr, local_port);
  if (fd < 0) return;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  ::close(pair[1]);  // reads from the survivor now return end-of-file
  // dup2 replaces the descriptor atomically, so httplib's later close() closes the dead socket and
  // the descriptor number is never reused under it.
  ::dup2(pair[0], fd);
  ::close(pair[0]);
}

}  // namespace nimbrel
