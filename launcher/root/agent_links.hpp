// The launcher's door for its agents: a listener on the address the ranks'
// hosts reach it at, and the first frame of every connection, which must
// prove that it comes from this job's agent for a host that has none yet.
// A connection that does not prove itself within the time limit, or
// proves nothing, is dropped and named; the job goes on.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "frame_link.hpp"
#include "tcp_listener.hpp"

namespace zr {

class AgentLinks {
 public:
  struct Config {
    std::string bind;                // the listener's IPv4 address
    std::string secret;              // what every agent must send
    std::vector<std::string> hosts;  // agent index -> its host, as the agent names it
    int64_t hello_limit_ms = 0;      // 0: no limit
  };
  // A proven agent: its link, now the caller's (set new handlers on it).
  using AcceptedFn = std::function<void(int agent, std::unique_ptr<FrameLink> link)>;
  // A refused connection, or an agent whose version differs: a line for
  // the user, without the program's name or a line end.
  using MessageFn = std::function<void(const std::string& text)>;
  using VersionFn = std::function<void(int agent, const std::string& version)>;

  // Throws std::runtime_error when the listener cannot be set up.
  AgentLinks(EventLoop& loop, Config config, AcceptedFn accepted, MessageFn message,
             VersionFn version_mismatch);
  ~AgentLinks();
  AgentLinks(const AgentLinks&) = delete;
  AgentLinks& operator=(const AgentLinks&) = delete;

  std::string connect_address() const;  // "ADDR:PORT"
  // From now on every connection is closed as it comes.
  void refuse_all();

 private:
  struct Pending {
    std::unique_ptr<FrameLink> link;
    std::string peer;
    EventLoop::TimerId timer = 0;
  };
  void take(int fd);
  void first_frame(size_t i, Frame&& f);
  void drop(size_t i, const std::string& why);
  void sweep();

  EventLoop& loop_;
  Config config_;
  AcceptedFn accepted_;
  MessageFn message_;
  VersionFn version_mismatch_;
  std::vector<bool> taken_;  // per agent: proven already
  std::vector<Pending> pending_;
  std::vector<std::unique_ptr<FrameLink>> retired_;
  bool refusing_ = false;
  TcpListener listener_;  // last: its handlers use the rest
};

}  // namespace zr
