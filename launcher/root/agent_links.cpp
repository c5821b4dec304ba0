#include "agent_links.hpp"

#include <unistd.h>

#include "duration_text.hpp"
#include "ipv4_text.hpp"
#include "job_secret.hpp"
#include "link_frames.hpp"

namespace zr {

AgentLinks::AgentLinks(EventLoop& loop, Config config, AcceptedFn accepted, MessageFn message,
                       VersionFn version_mismatch)
    : loop_(loop),
      config_(std::move(config)),
      accepted_(std::move(accepted)),
      message_(std::move(message)),
      version_mismatch_(std::move(version_mismatch)),
      taken_(config_.hosts.size(), false),
      listener_(
          loop, config_.bind, 0, [this](int fd, const sockaddr_in&) { take(fd); },
          [this](const std::string& text) { message_(text); }) {
  // Links are let go from inside their own handlers: free them later.
  loop_.add_before_wait([this] { sweep(); });
}

AgentLinks::~AgentLinks() {
  for (Pending& p : pending_) {
    if (p.timer != 0) loop_.cancel_timer(p.timer);
  }
}

std::string AgentLinks::connect_address() const { return address_text(listener_.address()); }

void AgentLinks::refuse_all() {
  refusing_ = true;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].link != nullptr) drop(i, "");
  }
}

void AgentLinks::take(int fd) {
  if (refusing_) {
    ::close(fd);
    return;
  }
  Pending p;
  p.link = std::make_unique<FrameLink>(loop_, fd);
  p.peer = address_text(p.link->peer_address());
  pending_.push_back(std::move(p));
  const size_t i = pending_.size() - 1;
  FrameLink& link = *pending_[i].link;
  link.on_frame([this, i](Frame&& f) { first_frame(i, std::move(f)); });
  link.on_closed([this, i](const std::string& why) { drop(i, why); });
  if (config_.hello_limit_ms > 0) {
    pending_[i].timer = loop_.add_timer(monotonic_ms() + config_.hello_limit_ms, [this, i] {
      pending_[i].timer = 0;
      drop(i, "did not prove itself within " + seconds_text(config_.hello_limit_ms) + " s");
    });
  }
}

void AgentLinks::first_frame(size_t i, Frame&& f) {
  AgentHello hello;
  std::string error;
  if (!decode(f, &hello, &error)) {
    drop(i, "sent " + error);
    return;
  }
  if (!same_secret(hello.secret, config_.secret)) {
    drop(i, "wrong secret");
    return;
  }
  int agent = -1;
  for (size_t a = 0; a < config_.hosts.size(); ++a) {
    if (config_.hosts[a] == hello.host) agent = static_cast<int>(a);
  }
  if (agent < 0) {
    drop(i, "no agent was started for host '" + hello.host + "'");
    return;
  }
  if (taken_[static_cast<size_t>(agent)]) {
    drop(i, "the agent for host " + hello.host + " is connected already");
    return;
  }
  Pending& p = pending_[i];
  if (p.timer != 0) loop_.cancel_timer(p.timer);
  p.timer = 0;
  if (hello.link_version != kLinkVersion || hello.software_version != ZAVARE_VERSION) {
    retired_.push_back(std::move(p.link));
    version_mismatch_(agent, hello.software_version);
    return;
  }
  taken_[static_cast<size_t>(agent)] = true;
  std::unique_ptr<FrameLink> link = std::move(p.link);
  link->on_closed(nullptr);
  accepted_(agent, std::move(link));
}

void AgentLinks::drop(size_t i, const std::string& why) {
  Pending& p = pending_[i];
  if (p.link == nullptr) return;
  if (p.timer != 0) loop_.cancel_timer(p.timer);
  p.timer = 0;
  p.link->close();
  retired_.push_back(std::move(p.link));
  if (!why.empty()) message_("rejected connection from " + p.peer + ": " + why);
}

void AgentLinks::sweep() {
  retired_.clear();
  while (!pending_.empty() && pending_.back().link == nullptr && pending_.back().timer == 0) {
    pending_.pop_back();
  }
}

}  // namespace zr
