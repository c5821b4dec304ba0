#include "recorded_opens.hpp"

#include <unistd.h>

#include "text_file.hpp"

namespace zt {

namespace {

const char kStrace[] = "/usr/bin/strace";

}  // namespace

std::vector<std::string> recording_opens(const std::string& dir, const std::vector<std::string>& program) {
  // The rank's number is known only in its own environment.
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      std::string("exec ") + kStrace + " -qq -f -e trace=open,openat -o \"$0/opens.$ZAVARE_RANK\" \"$@\"", dir};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

int opens_under(const std::string& dir, int rank, const std::string& prefix) {
  std::string text;
  if (!read_text(dir + "/opens." + std::to_string(rank), &text)) return -1;
  int n = 0;
  for (const std::string& line : lines_in(text)) {
    // pid open(...) or openat(DIRFD, "PATH", ...)
    const size_t call = line.find("open");
    const size_t quote = call == std::string::npos ? call : line.find('"', call);
    if (quote != std::string::npos && line.compare(quote + 1, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

::testing::AssertionResult strace_installed() {
  if (access(kStrace, X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << kStrace << " not found: install strace (scripts/install-deps.sh)";
}

}  // namespace zt
