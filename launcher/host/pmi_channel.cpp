#include "pmi_channel.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd_flags.hpp"
#include "pmi1_process_mapping.hpp"
#include "pmi1_request_words.hpp"
#include "rank_spawner.hpp"

namespace zr {

namespace {

constexpr size_t kReadBytes = 64 * 1024;

}  // namespace

std::string pmi_kvsname(int32_t job_id) {
  return "zavare_" + std::to_string(static_cast<uint32_t>(job_id));
}

PmiChannel::PmiChannel(EventLoop& loop, PmiChannelConfig config, PmiChannelObserver& up)
    : loop_(loop), config_(std::move(config)), up_(up), buf_(kReadBytes) {
  slot_of_rank_.assign(static_cast<size_t>(config_.nprocs), -1);
  slots_.reserve(config_.local_ranks.size());
  for (int32_t r : config_.local_ranks) {
    if (r < 0 || r >= config_.nprocs || slot_of_rank_[r] >= 0) continue;
    slot_of_rank_[r] = static_cast<int32_t>(slots_.size());
    slots_.emplace_back();
    slots_.back().rank = r;
  }
  Pmi1HostConfig host;
  host.nprocs = config_.nprocs;
  host.local_ranks = config_.local_ranks;
  host.appnums = config_.appnums;
  host.kvsname = config_.kvsname;
  if (!config_.process_mapping.empty()) {
    host.preset.emplace_back(kPmi1ProcessMappingKey, config_.process_mapping);
  }
  Pmi1Sink& sink = *this;
  server_ = std::make_unique<Pmi1HostServer>(std::move(host), sink);
}

PmiChannel::~PmiChannel() {
  for (Slot& s : slots_) {
    if (s.fd >= 0) {
      if (s.watched) loop_.unwatch(s.fd);
      close(s.fd);
    }
    if (s.child_fd >= 0) close(s.child_fd);
  }
}

PmiChannel::Slot* PmiChannel::slot(int32_t rank) {
  if (rank < 0 || rank >= config_.nprocs || slot_of_rank_[rank] < 0) return nullptr;
  return &slots_[static_cast<size_t>(slot_of_rank_[rank])];
}

const PmiChannel::Slot* PmiChannel::slot(int32_t rank) const {
  return const_cast<PmiChannel*>(this)->slot(rank);
}

int PmiChannel::open(int32_t rank, std::vector<std::string>* env, const char** failed_call) {
  Slot* s = slot(rank);
  if (s == nullptr || s->fd >= 0 || s->child_fd >= 0) {
    errno = EINVAL;
    *failed_call = "socketpair";
    return -1;
  }
  // The spawner moves the rank's end to this number in the rank alone.
  const int number = spawn_kept_descriptor();
  if (number < 0) {
    *failed_call = "open";
    return -1;
  }
  int sv[2];
  // Both ends close on exec; the spawner lifts that for the rank's end in
  // the rank's process only, so no other rank inherits it.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *failed_call = "socketpair";
    return -1;
  }
  // The rank's end stays blocking, as PMI clients expect; only ours is not.
  if (set_nonblocking(sv[0]) != 0) {
    const int err = errno;
    close(sv[0]);
    close(sv[1]);
    errno = err;
    *failed_call = "fcntl";
    return -1;
  }
  s->fd = sv[0];
  s->child_fd = sv[1];
  env->push_back("PMI_FD=" + std::to_string(number));
  env->push_back("PMI_RANK=" + std::to_string(rank));
  env->push_back("PMI_SIZE=" + std::to_string(config_.nprocs));
  return sv[1];
}

void PmiChannel::started(int32_t rank) {
  Slot* s = slot(rank);
  if (s == nullptr) return;
  if (s->child_fd >= 0) {
    close(s->child_fd);
    s->child_fd = -1;
  }
  if (s->fd < 0 || s->watched || ended_) return;
  if (loop_.watch(s->fd, EPOLLIN, [this, rank](uint32_t ev) { on_ready(rank, ev); }) != 0) {
    // Without the loop the rank cannot be served: as if its stream ended.
    close_stream(*s);
    return;
  }
  s->watched = true;
}

void PmiChannel::on_ready(int32_t rank, uint32_t events) {
  Slot* s = slot(rank);
  if (s == nullptr || s->fd < 0 || ended_) return;
  if ((events & EPOLLOUT) != 0) flush(*s);
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && s->fd >= 0) read_some(*s);
}

bool PmiChannel::read_some(Slot& s) {
  if (s.fd < 0 || ended_) return false;
  const ssize_t n = read(s.fd, buf_.data(), buf_.size());
  if (n > 0) {
    server_->on_data(s.rank, buf_.data(), static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  close_stream(s);
  return false;
}

void PmiChannel::drain(int32_t rank) {
  Slot* s = slot(rank);
  if (s == nullptr) return;
  while (read_some(*s)) {
  }
}

void PmiChannel::close_stream(Slot& s) {
  if (s.fd < 0) return;
  // The launcher's end is its only descriptor: closing it leaves epoll.
  if (s.watched) loop_.forget(s.fd);
  s.watched = false;
  close(s.fd);
  s.fd = -1;
  s.out.clear();
  server_->on_close(s.rank);
}

void PmiChannel::send(int32_t rank, std::string_view line) {
  Slot* s = slot(rank);
  if (s == nullptr || s->fd < 0) return;
  if (!s->out.empty()) {
    s->out.append(line.data(), line.size());
    return;
  }
  // The common case: straight out, nothing copied. On an error the rank's
  // end is gone: what it did not read does not matter, and the end of its
  // stream is read next.
  const ssize_t k = write_now(s->fd, line.data(), line.size(), WriteCall::kSend);
  if (k < 0 || static_cast<size_t>(k) == line.size()) return;
  s->out.append(line.data() + k, line.size() - static_cast<size_t>(k));
  wait_for_room(*s);
}

void PmiChannel::flush(Slot& s) {
  if (s.out.write_to(s.fd, WriteCall::kSend) != 0) s.out.clear();
  if (!s.out.empty()) {
    wait_for_room(s);
    return;
  }
  if (s.want_out) {
    loop_.set_interest(s.fd, EPOLLIN);
    s.want_out = false;
  }
}

void PmiChannel::wait_for_room(Slot& s) {
  if (s.want_out || !s.watched) return;
  loop_.set_interest(s.fd, EPOLLIN | EPOLLOUT);
  s.want_out = true;
}

void PmiChannel::fence_out(const Pmi1Puts& merged) {
  if (!ended_) server_->fence_out(merged);
}

void PmiChannel::names_answer(const NameAnswer& answer) {
  if (!ended_) server_->names_answer(answer);
}

void PmiChannel::end() {
  if (ended_) return;
  ended_ = true;
  for (Slot& s : slots_) {
    if (s.watched) loop_.unwatch(s.fd);
    s.watched = false;
  }
}

bool PmiChannel::finalized(int32_t rank) const {
  const Slot* s = slot(rank);
  return s != nullptr && s->finalized;
}

std::string PmiChannel::left_early(int32_t rank) const {
  const Slot* s = slot(rank);
  return s == nullptr ? std::string() : s->left_early;
}

std::string PmiChannel::ended_note(int32_t rank) {
  drain(rank);
  const std::string last = finalized(rank) ? std::string() : left_early(rank);
  const Slot* s = slot(rank);
  return last.empty() ? last : pmi1_ended_note(last, s != nullptr && s->left_past_exchange);
}

void PmiChannel::rank_finalized(int32_t rank) {
  if (Slot* s = slot(rank)) s->finalized = true;
  up_.pmi_rank_finalized(rank);
}

void PmiChannel::rank_left_early(int32_t rank, const std::string& last_request) {
  // Not fatal alone: the rank's exit status decides, and names this.
  if (Slot* s = slot(rank)) {
    s->left_early = last_request;
    s->left_past_exchange = server_->past_exchange(rank);
  }
}

void PmiChannel::rank_failed(int32_t rank, const std::string& reason) {
  // The server names the rank; the owner names it its own way.
  const std::string name = "rank " + std::to_string(rank) + " ";
  up_.pmi_rank_failed(rank, reason.compare(0, name.size(), name) == 0 ? reason.substr(name.size())
                                                                       : reason);
}

void PmiChannel::job_aborted(int32_t rank, int32_t code, const std::string& message) {
  up_.pmi_job_aborted(rank, code, message);
}

void PmiChannel::fence_in(Pmi1Puts puts) { up_.pmi_fence_in(std::move(puts)); }

}  // namespace zr
