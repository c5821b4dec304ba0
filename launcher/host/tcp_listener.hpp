// Listening for TCP connections over IPv4, and taking them, the same way
// for every door of this host: the ranks' listener and the agents'.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace zr {

// A close-on-exec, non-blocking socket listening on an IPv4 address and
// port (0: one the kernel picks), with the address it is bound to in
// *bound; the caller owns it. Throws std::runtime_error: "cannot listen on
// 'X': not an IPv4 address", "bind X: <error>", or "<call>: <error>".
int listen_tcp(const std::string& address, uint16_t port, sockaddr_in* bound);

// Accepts every connection waiting on a non-blocking listener, each one
// close-on-exec and non-blocking, and hands it with its peer's address to
// `take`, which owns it from then on. Interrupted calls and connections
// reset before they were taken are passed over. 0 once none waits, or -1
// with errno (named "accept4") on any other failure, such as running out
// of descriptors: the connection is left waiting and the call returns
// rather than retrying what would fail again.
int accept_pending(int listener, const std::function<void(int fd, const sockaddr_in& peer)>& take);

}  // namespace zr
