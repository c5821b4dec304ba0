// Who is at the other end of an accepted loopback TCP connection.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zr {

// The inode of the socket at the peer's end of the connection whose
// launcher-side address is `local` and whose peer is `peer`, found through
// the kernel (sock_diag netlink, with /proc/net/tcp as fallback). 0 when not
// found (the peer is not on this machine's network namespace).
ino_t peer_socket_inode(const sockaddr_in& local, const sockaddr_in& peer);

// True when `pid` or one of its descendants holds a descriptor for the
// socket with this inode (/proc/<pid>/fd/* reading "socket:[inode]").
bool process_tree_holds_socket(pid_t pid, ino_t inode);

// Pure parsing, for tests: the inode of the /proc/net/tcp line whose local
// address is `peer` and remote address is `local`; 0 when absent.
ino_t find_inode_in_proc_net_tcp(const std::string& text,
                                 const sockaddr_in& local,
                                 const sockaddr_in& peer);

// True when the address belongs to this machine (loopback, or an address of
// one of its interfaces).
bool is_local_address(in_addr_t addr);

}  // namespace zr
