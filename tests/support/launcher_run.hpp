// One run of zavare_run as a child of the test (a Subprocess): it dies with
// the test (parent-death signal), and its ranks with it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace zt {

struct RunSetup {
  std::string cwd;                     // empty: the test's own
  std::vector<std::string> extra_env;  // NAME=VALUE added to the test's environment
  bool stderr_terminal = false;        // standard error on a pseudo-terminal
  bool stdin_pipe = false;             // else /dev/null
  // Output to these files instead of pipes, when not empty.
  std::string out_file;
  std::string err_file;
  // Runs the launcher through this command, e.g. one that enters a
  // namespace host: prefix + {zavare_run, args...}.
  std::vector<std::string> prefix;
};

SpawnSpec launcher_spec(const std::vector<std::string>& args, const RunSetup& setup = {});

class LauncherRun : public Subprocess {
 public:
  explicit LauncherRun(const std::vector<std::string>& args, const RunSetup& setup = {})
      : Subprocess(launcher_spec(args, setup)) {}
};

// NAME=VALUE settings under which zavare_run or zavare_agent runs out of
// pseudo-terminals after `left` (a preloaded stand-in for posix_openpt). A
// sanitized build cannot preload it before its own runtime.
std::vector<std::string> ptys_limited_env(int left);

// Every rank below np wrote line(rank) exactly once in text; each failure
// names the rank and carries `context` (the run's describe(), say).
void expect_ranks_said(const std::string& text, int np, const std::function<std::string(int)>& line,
                       const std::string& context);

}  // namespace zt
