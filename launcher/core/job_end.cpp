#include "job_end.hpp"

#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <utility>

#include "duration_text.hpp"
#include "wait_status.hpp"

namespace zr {

int64_t stall_deadline_ms(int64_t first_hello_ms, int32_t timeout_s) {
  if (timeout_s <= 0) return -1;
  const int64_t limit = seconds_ms(timeout_s);
  return first_hello_ms + std::max(limit * 4 / 5, limit - 1000);
}

std::string stall_text(const std::vector<MissingRank>& missing, int32_t nprocs, int64_t waited_ms,
                       int32_t timeout_s) {
  std::string text = "start-up stalled: " + std::to_string(missing.size()) + " of " +
                     std::to_string(nprocs) + " ranks did not connect within " +
                     seconds_text(waited_ms) + " s of the first: ";
  const size_t named = std::min(missing.size(), kStallNamed);
  for (size_t i = 0; i < named; ++i) {
    const MissingRank& m = missing[i];
    if (i != 0) text += ", ";
    text += "rank " + std::to_string(m.rank) + " (host " + m.host;
    if (m.pid > 0) text += ", pid " + std::to_string(m.pid);
    text += m.running ? ", still running)" : m.pid > 0 ? ", no longer running)" : ", not started)";
  }
  if (missing.size() > named) text += " and " + std::to_string(missing.size() - named) + " more";
  return text + "; raise --rank-timeout (now " + std::to_string(timeout_s) +
         " s) if they need longer to start";
}

JobEnd::JobEnd(JobEndConfig config)
    : cfg_(std::move(config)),
      world_(std::max<int32_t>(cfg_.nprocs, 0)),
      nprocs_(world_),
      ranks_(static_cast<size_t>(nprocs_)) {
  if (cfg_.walltime_ms >= 0) walltime_ms_ = cfg_.start_ms + cfg_.walltime_ms;
}

void JobEnd::add_processes(const std::vector<std::string>& hosts,
                           const std::vector<std::string>& names) {
  const size_t n = std::min(hosts.size(), names.size());
  for (size_t i = 0; i < n; ++i) {
    Rank r;
    r.spawned = true;
    ranks_.push_back(r);
    cfg_.rank_hosts.resize(static_cast<size_t>(nprocs_));
    cfg_.rank_hosts.push_back(hosts[i]);
    names_.push_back(names[i]);
    ++nprocs_;
  }
}

void JobEnd::never_started(int32_t first, int32_t past) {
  for (int32_t id = std::max(first, world_); id < past && id < nprocs_; ++id) {
    Rank& r = ranks_[static_cast<size_t>(id)];
    if (r.started || r.exited) continue;
    r.exited = true;
    ++exited_;
  }
  if (phase_ == EndPhase::kRunning) check_success();
}

std::string JobEnd::rank_label(int32_t rank) const {
  std::string label = rank >= world_ && static_cast<size_t>(rank - world_) < names_.size()
                          ? names_[static_cast<size_t>(rank - world_)]
                          : "rank " + std::to_string(rank);
  if (!valid(rank)) return label;
  const auto r = static_cast<size_t>(rank);
  const int32_t pid = ranks_[r].pid;
  if (r < cfg_.rank_hosts.size()) {
    label += " (host " + cfg_.rank_hosts[r];
    if (pid > 0) label += ", pid " + std::to_string(pid);
    return label + ")";
  }
  return pid > 0 ? label + " (pid " + std::to_string(pid) + ")" : label;
}

bool JobEnd::rank_running(int32_t rank) const {
  return valid(rank) && ranks_[static_cast<size_t>(rank)].running;
}

void JobEnd::rank_started(int32_t rank, int32_t pid) {
  if (!valid(rank)) return;
  Rank& r = ranks_[static_cast<size_t>(rank)];
  r.pid = pid;
  if (r.started) return;
  r.started = true;
  ++started_count_;
  if (!r.exited) {
    r.running = true;
    ++running_;
  }
}

EndAction JobEnd::rank_connected(int32_t rank, int64_t now_ms) {
  if (!valid(rank)) return EndAction::kNone;
  Rank& r = ranks_[static_cast<size_t>(rank)];
  if (r.connected) return EndAction::kNone;
  r.connected = true;
  if (r.spawned) return EndAction::kNone;
  if (++connected_count_ == 1) {
    first_hello_ms_ = now_ms;
    stall_ms_ = stall_deadline_ms(now_ms, cfg_.timeout_s);
  }
  if (connected_count_ == world_) stall_ms_ = -1;
  if (phase_ == EndPhase::kRunning && exited_unconnected_ >= 0) {
    return rank_ended_badly(exited_unconnected_, now_ms);
  }
  return EndAction::kNone;
}

void JobEnd::tables_sent(int64_t now_ms) {
  stall_ms_ = -1;
  if (cfg_.linger_ms >= 0 && phase_ == EndPhase::kRunning) linger_ms_ = now_ms + cfg_.linger_ms;
}

void JobEnd::rank_finalized(int32_t rank) {
  if (!valid(rank) || ranks_[static_cast<size_t>(rank)].finalized) return;
  ranks_[static_cast<size_t>(rank)].finalized = true;
  ++finalized_count_;
}

EndAction JobEnd::rank_ended_badly(int32_t rank, int64_t now_ms) {
  const Rank& r = ranks_[static_cast<size_t>(rank)];
  std::string text = cfg_.program + ": " + rank_label(rank) + " " + wait_status_text(r.status);
  if (!r.finalized) text += " before finalizing";
  if (!r.finalized && !r.note.empty()) text += " (" + r.note + ")";
  return end(exit_status_for(r.status), text, "rank failed", now_ms);
}

EndAction JobEnd::rank_exited(int32_t rank, int wait_status, int64_t now_ms,
                              const std::string& note) {
  if (!valid(rank)) return EndAction::kNone;
  Rank& r = ranks_[static_cast<size_t>(rank)];
  if (r.exited) return EndAction::kNone;
  r.exited = true;
  r.status = wait_status;
  r.note = note;
  // A rank that spoke PMI-1 and left without its finalize took part in the
  // job as much as one that connected.
  r.connected = r.connected || !note.empty();
  ++exited_;
  if (r.running) {
    r.running = false;
    --running_;
  }
  EndAction action = EndAction::kNone;
  if (phase_ == EndPhase::kRunning) {
    const bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    if (clean && (r.finalized || !r.connected)) {
      if (!r.finalized && !r.spawned && exited_unconnected_ < 0) exited_unconnected_ = rank;
      if (!r.finalized && !r.spawned && connected_count_ > 0) return rank_ended_badly(rank, now_ms);
      check_success();
    } else {
      action = rank_ended_badly(rank, now_ms);
    }
  }
  if (phase_ == EndPhase::kEnding && running_ == 0) phase_ = EndPhase::kDone;
  return action;
}

void JobEnd::check_success() {
  if (exited_ != nprocs_ || running_ != 0) return;
  phase_ = EndPhase::kDone;
  status_ = 0;
  outcome_ = "success";
}

EndAction JobEnd::rank_failed(int32_t rank, const std::string& reason, int64_t now_ms) {
  if (phase_ != EndPhase::kRunning) return EndAction::kNone;
  return end(1, cfg_.program + ": " + rank_label(rank) + " " + reason, "rank failed", now_ms);
}

EndAction JobEnd::job_aborted(int32_t rank, int32_t code, int64_t now_ms,
                              const std::string& message) {
  const int status = code >= 1 && code <= 255 ? code : 1;
  std::string text =
      cfg_.program + ": rank " + std::to_string(rank) + " aborted the job with code " +
      std::to_string(code);
  if (!message.empty()) text += ": " + message;
  return end(status, text, "aborted", now_ms);
}

EndAction JobEnd::signal_received(int sig, int64_t now_ms) {
  if (phase_ == EndPhase::kRunning) {
    const char* abbrev = sigabbrev_np(sig);
    return end(128 + sig,
               cfg_.program + ": received SIG" + (abbrev != nullptr ? abbrev : std::to_string(sig)) +
                   ", ending the job",
               "interrupted", now_ms);
  }
  if (phase_ == EndPhase::kEnding && !killed_) {
    // Asked again while ending: do not wait out the grace period.
    killed_ = true;
    grace_ms_ = -1;
    return EndAction::kKill;
  }
  return EndAction::kNone;
}

EndAction JobEnd::end(int status, const std::string& text, const std::string& outcome,
                      int64_t now_ms) {
  if (phase_ != EndPhase::kRunning) return EndAction::kNone;
  status_ = status;
  message_ = text;
  outcome_ = outcome;
  phase_ = EndPhase::kEnding;
  grace_ms_ = now_ms + cfg_.grace_ms;
  stall_ms_ = linger_ms_ = walltime_ms_ = -1;
  if (running_ == 0) phase_ = EndPhase::kDone;
  return EndAction::kTerminate;
}

EndAction JobEnd::on_tick(int64_t now_ms) {
  if (phase_ == EndPhase::kRunning) {
    if (walltime_ms_ >= 0 && now_ms >= walltime_ms_) {
      return end(kWalltimeStatus,
                 cfg_.program + ": walltime of " + seconds_text(cfg_.walltime_ms) +
                     " s reached, ending the job",
                 "walltime", now_ms);
    }
    if (linger_ms_ >= 0 && now_ms >= linger_ms_) {
      // The programs were meant to run until stopped: that is success.
      return end(0, "", "success", now_ms);
    }
    if (stall_ms_ >= 0 && now_ms >= stall_ms_) {
      std::vector<MissingRank> missing;
      for (int32_t rank = 0; rank < world_; ++rank) {
        const Rank& r = ranks_[static_cast<size_t>(rank)];
        if (r.connected) continue;
        const auto i = static_cast<size_t>(rank);
        missing.push_back({rank, i < cfg_.rank_hosts.size() ? cfg_.rank_hosts[i] : "?", r.pid,
                           r.running});
      }
      return end(1,
                 cfg_.program + ": " +
                     stall_text(missing, world_, stall_ms_ - first_hello_ms_, cfg_.timeout_s),
                 "start-up stalled", now_ms);
    }
  } else if (phase_ == EndPhase::kEnding) {
    if (running_ == 0) {
      phase_ = EndPhase::kDone;
    } else if (!killed_ && grace_ms_ >= 0 && now_ms >= grace_ms_) {
      killed_ = true;
      grace_ms_ = -1;
      return EndAction::kKill;
    }
  }
  return EndAction::kNone;
}

int64_t JobEnd::next_deadline_ms() const {
  int64_t next = -1;
  auto consider = [&next](int64_t t) {
    if (t >= 0 && (next < 0 || t < next)) next = t;
  };
  if (phase_ == EndPhase::kRunning) {
    consider(walltime_ms_);
    consider(linger_ms_);
    consider(stall_ms_);
  } else if (phase_ == EndPhase::kEnding) {
    consider(grace_ms_);
  }
  return next;
}

}  // namespace zr
