#pragma once
// Host names and client addresses: which of them are this machine's own (loopback).
#include <string>

namespace nimbrel {

// "host:port" → "host", "[::1]:port" → "[::1]"; a value without a port is returned as it is.
std::string host_name(const std::string& host_port);

// A loopback name or address, with or without a port: localhost, 127.x.y.z, ::1 (bracketed too).
bool is_loopback_host(const std::string& host);

// A connection's peer address as the socket reports it: 127.x.y.z, ::1, or an IPv4-mapped
// loopback address (::ffff:127.0.0.1) of a dual-stack listener.
bool is_loopback_peer(const std::string& address);

}  // namespace nimbrel
