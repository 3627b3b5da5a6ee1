#pragma once
// httplib keeps a connection open after any reply, even one that says "Connection: close". When a
// request's body was refused unread, its bytes would then be parsed as the next request — a way to
// smuggle a request past the cross-site checks. These helpers end such a connection for real.
#include <string>

namespace nimbrel {

// Finds the socket of the connection between the two endpoints and swaps it for a dead one, so the
// peer sees the connection end and httplib reads end-of-file instead of the unread bytes. Call
// only after the reply has been written.
void end_connection(const std::string& remote_addr, int remote_port, const std::string& local_addr,
                    int local_port);

}  // namespace nimbrel
