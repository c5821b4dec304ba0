#include "stop_signals.hpp"

#include <errno.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "system_error.hpp"

namespace zr {

StopSignals::StopSignals(EventLoop& loop, std::function<void(int)> on_signal,
                         std::initializer_list<int> signals)
    : StopSignals(
          loop, [f = std::move(on_signal)](const ReceivedSignal& s) { f(s.sig); }, signals) {}

StopSignals::StopSignals(EventLoop& loop, std::function<void(const ReceivedSignal&)> on_signal,
                         std::initializer_list<int> signals)
    : loop_(loop), on_signal_(std::move(on_signal)) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, &old_mask_) != 0) fail_setup("sigprocmask");
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) fail_setup("signalfd");
  if (loop_.watch(fd_, EPOLLIN, [this](uint32_t) { read_all(); }) != 0) fail_setup("epoll_ctl");
}

StopSignals::~StopSignals() {
  loop_.unwatch(fd_);
  close(fd_);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

void StopSignals::read_all() {
  signalfd_siginfo info;
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    ReceivedSignal s;
    s.sig = static_cast<int>(info.ssi_signo);
    s.from_kernel = info.ssi_code == SI_KERNEL;
    on_signal_(s);
  }
}

}  // namespace zr
