#include "remote_hosts.hpp"

#include "direct_modex.hpp"
#include "spawn_frames.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

#include "duration_text.hpp"
#include "job_end.hpp"
#include "job_secret.hpp"
#include "wait_status.hpp"

namespace zr {

namespace {

// At most this long for a signal's frame to leave before this process stops.
constexpr int64_t kSignalFlushMs = 200;

}  // namespace

RemoteHosts::RemoteHosts(EventLoop& loop, const LaunchPlan& plan, std::vector<RemoteHost> hosts,
                         Bootstrap& bootstrap, HostServerUp& ranks, RemoteHostsUp& up)
    : loop_(loop), plan_(plan), bootstrap_(bootstrap), ranks_up_(ranks), up_(up) {
  agents_.reserve(hosts.size());
  for (RemoteHost& h : hosts) {
    agents_.emplace_back();
    agents_.back().where = std::move(h);
  }
  ranks_.resize(plan_.placement.rank_host.size());
}

RemoteHosts::~RemoteHosts() = default;

std::string RemoteHosts::open_links(Launch launch) {
  launch_ = std::move(launch);
  std::string secret = make_job_secret();
  AgentLinks::Config lc;
  lc.bind = plan_.agents_bind.empty() ? plan_.bind : plan_.agents_bind;
  lc.secret = secret;
  for (const Agent& a : agents_) lc.hosts.push_back(a.where.name);
  lc.hello_limit_ms = seconds_ms(plan_.timeout);
  links_ = std::make_unique<AgentLinks>(
      loop_, lc,
      [this](int agent, std::unique_ptr<FrameLink> link) { linked(agent, std::move(link)); },
      [this](const std::string& text) { up_.remote_message("zavare_run: " + text); },
      [this](int agent, const std::string& version) {
        failed("zavare_run: zavare_agent on " + agents_[static_cast<size_t>(agent)].where.name +
               " is version " + version + ", zavare_run is " ZAVARE_VERSION);
      });
  return secret;
}

void RemoteHosts::start(const std::string& agent_path, Launch launch) {
  if (agents_.empty()) return;
  AgentStart start;
  start.secret = open_links(std::move(launch));
  for (const Agent& a : agents_) start.hosts.push_back(a.where.name);
  start.agent_path = agent_path;
  start.connect_to = links_->connect_address();
  if (!plan_.facing.empty()) {
    const std::string port = start.connect_to.substr(start.connect_to.rfind(':'));
    for (const Agent& a : agents_) {
      start.connect_each.push_back(plan_.facing[static_cast<size_t>(a.where.host)] + port);
    }
  }
  bootstrap_.start(start, *this);
  if (plan_.agent_connect_limit > 0) {
    loop_.add_timer(monotonic_ms() + seconds_ms(plan_.agent_connect_limit), [this] { late(); });
  }
}

void RemoteHosts::start_failed(const std::vector<int>& agents, const std::string& line) {
  for (int agent : agents) agents_[static_cast<size_t>(agent)].shell_done = true;
  up_.remote_failed(1, line, "spawn failed");
}

void RemoteHosts::shell_ended(int agent, int status) {
  Agent& a = agents_[static_cast<size_t>(agent)];
  a.shell_done = true;
  if (!a.linked) {
    a.link_done = true;
    up_.remote_failed(exit_status_for(status),
                      "zavare_run: the remote shell for " + a.where.name + " " +
                          wait_status_text(status) + " before zavare_agent connected",
                      "agent failed");
  }
  // A shell that ends after its agent connected: the link says the rest.
}

void RemoteHosts::step_ended(int status) {
  std::string unlinked, linked;
  for (Agent& a : agents_) {
    a.shell_done = true;
    if (!a.linked) {
      a.link_done = true;
      unlinked += (unlinked.empty() ? "" : ", ") + a.where.name;
    } else if (!a.link_done) {
      linked += (linked.empty() ? "" : ", ") + a.where.name;
    }
  }
  if (!up_.job_running()) return;
  const int code = exit_status_for(status);
  if (!unlinked.empty()) {
    up_.remote_failed(code,
                      "zavare_run: srun " + wait_status_text(status) +
                          " before zavare_agent connected from " + unlinked,
                      "agent failed");
  } else if (!linked.empty()) {
    // The step is gone, and the agents on these nodes with it.
    up_.remote_failed(code,
                      "zavare_run: srun " + wait_status_text(status) +
                          " while zavare_agent ran on " + linked,
                      "agent failed");
  }
}

void RemoteHosts::linked(int agent, std::unique_ptr<FrameLink> link) {
  Agent& a = agents_[static_cast<size_t>(agent)];
  a.link = std::move(link);
  a.linked = true;
  a.link->on_frame([this, agent](Frame&& f) { frame(agents_[static_cast<size_t>(agent)], std::move(f)); });
  a.link->on_closed([this, agent](const std::string& why) {
    lost(agents_[static_cast<size_t>(agent)], why);
  });
  a.link->keep_alive_for(plan_.timeout);
  if (paused_) a.link->pause_reading();
  if (!up_.job_running()) {
    a.link->send(encode(EndRanks{SIGKILL}));
    return;
  }
  launch_.ranks = launch_ranks(a.where.ranks, plan_);
  a.link->send(encode(launch_));
}

void RemoteHosts::frame(Agent& a, Frame&& f) {
  std::string error;
  int32_t bad_rank = -1;
  // A frame naming a rank that its agent does not run is a broken agent.
  auto check = [&](int32_t rank) {
    const auto& rank_host = plan_.placement.rank_host;
    if (rank < 0 || static_cast<size_t>(rank) >= rank_host.size() ||
        rank_host[static_cast<size_t>(rank)] != a.where.host) {
      bad_rank = rank;
    }
    // A spawn's processes join the job's placement as they are placed.
    if (bad_rank < 0 && static_cast<size_t>(rank) >= ranks_.size()) ranks_.resize(rank_host.size());
    return bad_rank < 0;
  };
  switch (f.type) {
    case FrameType::kRanksStarted: {
      RanksStarted m;
      if (!decode(f, &m, &error)) break;
      std::vector<RankPid> started;
      for (const RankPid& p : m.ranks) {
        if (!check(p.rank)) break;
        RemoteRank& r = ranks_[static_cast<size_t>(p.rank)];
        if (r.pid != 0) continue;
        r.pid = p.pid;
        started.push_back(p);
      }
      if (!started.empty()) ranks_up_.ranks_started(started);
      break;
    }
    case FrameType::kRanksBound: {
      RanksBound m;
      if (!decode(f, &m, &error)) break;
      for (const RankCpus& c : m.ranks) {
        if (!check(c.rank)) break;
      }
      if (bad_rank < 0) ranks_up_.ranks_bound(m.ranks);
      break;
    }
    case FrameType::kRankConnected: {
      RankConnected m;
      if (decode(f, &m, &error) && check(m.rank)) ranks_up_.rank_connected(m.rank);
      break;
    }
    case FrameType::kHellos: {
      HostHellos m;
      if (!decode(f, &m, &error)) break;
      for (const RankHello& h : m.hellos) {
        if (!check(h.rank)) break;
      }
      if (bad_rank < 0) ranks_up_.hellos_in(a.where.serving, std::move(m.hellos));
      break;
    }
    case FrameType::kBarrierIn: {
      BarrierIn m;
      if (decode(f, &m, &error)) ranks_up_.barrier_in(a.where.serving);
      break;
    }
    case FrameType::kFinalized: {
      RankFinalized m;
      if (decode(f, &m, &error) && check(m.rank)) ranks_up_.rank_finalized(m.rank);
      break;
    }
    case FrameType::kAbort: {
      JobAbort m;
      if (decode(f, &m, &error) && check(m.rank)) ranks_up_.job_aborted(m.rank, m.code, "");
      break;
    }
    case FrameType::kRankFailed: {
      RankFailed m;
      if (decode(f, &m, &error) && check(m.rank)) ranks_up_.rank_failed(m.rank, m.reason);
      break;
    }
    case FrameType::kRankExited: {
      RankExited m;
      if (!decode(f, &m, &error) || !check(m.rank)) break;
      RemoteRank& r = ranks_[static_cast<size_t>(m.rank)];
      if (r.exited) break;
      r.exited = true;
      ranks_up_.rank_exited(m.rank, m.pid,
                            make_wait_status(m.kind == RankExited::kSignaled, m.value), m.note);
      break;
    }
    case FrameType::kMessage: {
      LinkMessage m;
      if (decode(f, &m, &error)) up_.remote_message("zavare_run: " + a.where.name + ": " + m.text);
      break;
    }
    case FrameType::kOutput: {
      zr::RankOutput m;
      if (!decode(f, &m, &error) || !check(m.rank)) break;
      up_.remote_output(m.rank, m.stream, reinterpret_cast<const char*>(m.bytes.data()),
                        m.bytes.size());
      break;
    }
    case FrameType::kStdinHold: {
      StdinHold m;
      if (decode(f, &m, &error)) ranks_up_.stdin_hold(a.where.serving, m.hold);
      break;
    }
    case FrameType::kPmiFenceIn: {
      PmiFenceIn m;
      if (!decode(f, &m, &error)) break;
      if ((launch_.flags & Launch::kPmi) == 0) {
        error = "sent a PMI_FENCE_IN frame in a job without PMI";
      } else {
        ranks_up_.pmi_fence_in(a.where.serving, std::move(m.puts));
      }
      break;
    }
    case FrameType::kPmixFenceIn: {
      PmixFenceIn m;
      if (!decode(f, &m, &error)) break;
      if ((launch_.flags & Launch::kPmix) == 0) {
        error = "sent a PMIX_FENCE_IN frame in a job without PMIx";
      } else {
        ranks_up_.pmix_fence_in(a.where.serving, std::move(m.data));
      }
      break;
    }
    case FrameType::kNameRequest: {
      NameRequest m;
      if (!decode(f, &m, &error) || !check(m.rank)) break;
      if ((launch_.flags & (Launch::kPmi | Launch::kPmix)) == 0) {
        error = "sent a NAME_REQUEST frame in a job without PMI";
      } else {
        // Answers go back by the host it came from, never by what it claims.
        m.host = a.where.serving;
        ranks_up_.names_request(a.where.serving, std::move(m));
      }
      break;
    }
    case FrameType::kPmixConnectIn: {
      PmixCollectiveIn m;
      if (!decode(f, &m, &error)) break;
      if ((launch_.flags & Launch::kPmix) == 0) {
        error = "sent a PMIX_CONNECT_IN frame in a job without PMIx";
      } else {
        m.host = a.where.serving;
        ranks_up_.pmix_collective_in(a.where.serving, std::move(m));
      }
      break;
    }
    case FrameType::kSpawnRequest: {
      SpawnRequest m;
      if (!decode(f, &m, &error) || !check(m.parent)) break;
      if ((launch_.flags & Launch::kPmix) == 0) {
        error = "sent a SPAWN_REQUEST frame in a job without PMIx";
      } else {
        m.host = a.where.serving;
        ranks_up_.spawn_request(a.where.serving, std::move(m));
      }
      break;
    }
    case FrameType::kDmodexRequest: {
      DmodexRequest m;
      if (!decode(f, &m, &error)) break;
      if ((launch_.flags & Launch::kPmix) == 0) {
        error = "sent a DMODEX_REQUEST frame in a job without PMIx";
      } else {
        ranks_up_.dmodex_request(a.where.serving, m);
      }
      break;
    }
    case FrameType::kDmodexData: {
      DmodexData m;
      if (!decode(f, &m, &error)) break;
      ranks_up_.dmodex_data(a.where.serving, std::move(m));
      break;
    }
    case FrameType::kSpawnStarted: {
      SpawnStarted m;
      if (!decode(f, &m, &error)) break;
      m.host = a.where.serving;
      ranks_up_.spawn_started(a.where.serving, std::move(m));
      break;
    }
    default:
      error = std::string("sent an unexpected ") + frame_type_name(f.type) + " frame";
  }
  if (bad_rank >= 0) error = "named rank " + std::to_string(bad_rank) + ", which it does not run";
  if (!error.empty() && up_.job_running()) {
    a.link->close();
    lost(a, error);
  }
}

void RemoteHosts::lost(Agent& a, const std::string& why) {
  if (a.link_done) return;
  a.link_done = true;
  if (a.link != nullptr) a.link->close();
  failed("zavare_run: zavare_agent on " + a.where.name + " " + why);
  // Its ranks went with it (their parent-death signal), or will when its
  // remote shell is gone; they report nothing more.
  for (int32_t rank : a.where.ranks) {
    RemoteRank& r = ranks_[static_cast<size_t>(rank)];
    if (r.pid == 0 || r.exited) continue;
    r.exited = true;
    ranks_up_.rank_exited(rank, r.pid, make_wait_status(true, SIGKILL), "");
  }
  bootstrap_.cut_off(static_cast<int>(&a - agents_.data()));
  up_.remote_lost(a.where.serving);
}

void RemoteHosts::late() {
  if (!up_.job_running()) return;
  std::string names;
  for (const Agent& a : agents_) {
    if (!a.linked && !a.shell_done) names += (names.empty() ? "" : ", ") + a.where.name;
  }
  if (names.empty()) return;
  failed("zavare_run: zavare_agent did not connect within " + std::to_string(plan_.agent_connect_limit) +
         " s from " + names + "; raise --rank-timeout if its hosts need longer");
}

void RemoteHosts::send_all(const SharedBytes& frame) {
  for (Agent& a : agents_) {
    if (a.link != nullptr && a.link->open()) a.link->send(frame);
  }
}

void RemoteHosts::send_to(int host, const SharedBytes& frame) {
  for (Agent& a : agents_) {
    if (a.where.serving == host && a.link != nullptr && a.link->open()) a.link->send(frame);
  }
}

void RemoteHosts::pass_signal(int sig) {
  const std::vector<uint8_t> bytes = encode(SignalRanks{sig});
  for (Agent& a : agents_) {
    if (a.link == nullptr || !a.link->open() || !a.linked) continue;
    a.link->send(bytes);
    if (sig == SIGTSTP) a.link->flush_blocking(kSignalFlushMs);
  }
}

bool RemoteHosts::ready_for_stdin(bool all, int target_host) const {
  for (const Agent& a : agents_) {
    if ((all || a.where.host == target_host) && !a.linked) return false;
  }
  return true;
}

void RemoteHosts::send_stdin(const SharedBytes& frame, bool all, int target_host) {
  for (Agent& a : agents_) {
    if ((all || a.where.host == target_host) && a.link != nullptr && a.link->open()) {
      a.link->send(frame);
    }
  }
}

bool RemoteHosts::any_full() const {
  for (const Agent& a : agents_) {
    if (a.link != nullptr && a.link->open() && a.link->full()) return true;
  }
  return false;
}

void RemoteHosts::pause(bool pause) {
  if (pause == paused_) return;
  paused_ = pause;
  for (Agent& a : agents_) {
    if (a.link == nullptr) continue;
    if (pause) {
      a.link->pause_reading();
    } else {
      a.link->resume_reading();
    }
  }
}

void RemoteHosts::terminate() {
  if (links_ != nullptr) links_->refuse_all();
  send_all(shared_bytes(encode(EndRanks{SIGTERM})));
  // An agent that never linked has nothing to be told through.
  std::vector<int> unlinked;
  for (size_t i = 0; i < agents_.size(); ++i) {
    if (!agents_[i].linked) unlinked.push_back(static_cast<int>(i));
  }
  bootstrap_.stop_unlinked(unlinked);
}

void RemoteHosts::kill() {
  send_all(shared_bytes(encode(EndRanks{SIGKILL})));
}

void RemoteHosts::leave() {
  send_all(shared_bytes(encode(EndRanks{0})));
  bootstrap_.leave();
}

bool RemoteHosts::links_done() const {
  for (const Agent& a : agents_) {
    if (a.linked ? !a.link_done : !a.shell_done) return false;
  }
  return true;
}

}  // namespace zr
