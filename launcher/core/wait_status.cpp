#include "wait_status.hpp"

#include <string.h>
#include <sys/wait.h>

namespace zr {

std::string wait_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    return "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
}

int exit_status_for(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  const int code = WEXITSTATUS(wait_status);
  return code != 0 ? code : 1;
}

int make_wait_status(bool signaled, int value) {
  return signaled ? (value & 0x7f) : (value & 0xff) << 8;
}

}  // namespace zr
