// A program run as the session leader of a pseudo-terminal the test made,
// as a login on a terminal would be: the test types into the terminal's
// master (Ctrl-Z is the byte 0x1a, Ctrl-C 0x03) and reads what the session
// shows there. Every wait is bounded; what the session started and left
// running is killed by pid when the object goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "proc_stat.hpp"

namespace zt {

class TerminalSession {
 public:
  // argv[0] is looked up in PATH; extra_env is added to the test's own.
  // Fails the current test when it cannot start.
  explicit TerminalSession(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& bytes);

  // Reads until `text` shows after what earlier waits consumed (and
  // consumes it), or timeout_ms passed.
  bool wait_output(const std::string& text, int timeout_ms);
  // Reads the terminal until pred() holds or timeout_ms passed.
  bool wait_until(const std::function<bool()>& pred, int timeout_ms);
  // Reads until the session leader has been reaped, or timeout_ms passed.
  bool wait_exit(int timeout_ms);

  bool reaped() const { return reaped_; }
  int exit_code() const;  // -1 unless it exited
  const std::string& output() const { return out_; }
  // The terminal's foreground process group, as its master end tells it;
  // -1 when none.
  pid_t foreground_group() const;
  // Every live process below the session leader (parent links), for
  // waiting on them and for the cleanup.
  std::vector<ProcId> descendants() const;
  // Status and the terminal's output, for assertion messages.
  std::string describe() const;

 private:
  void read_some(int timeout_ms);
  void try_reap();

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string out_;
  size_t consumed_ = 0;
};

}  // namespace zt
