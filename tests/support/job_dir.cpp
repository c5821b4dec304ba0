#include "job_dir.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "subprocess.hpp"

namespace zt {

std::string make_temp_dir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
    return {};
  }
  return templ;
}

std::string rank_program() { return bin("tests/rank_program"); }
std::string stdio_rank() { return bin("tests/stdio_rank"); }

JobDir::JobDir() : path_(make_temp_dir("zavare-e2e")) {}

JobDir::~JobDir() {
  // A test that found processes left behind has said so; they must not
  // outlive it. The start time in each record makes sure of the process.
  for (const ProcId& p : still_running(processes())) kill(p.pid, SIGKILL);
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool JobDir::exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

void JobDir::touch(const std::string& name) const {
  int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << file(name) << ": " << strerror(errno);
    return;
  }
  close(fd);
}

Record JobDir::record(const std::string& name) const {
  Record r;
  std::istringstream in(read_text(file(name)));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

int JobDir::count(const std::string& prefix, int n) const {
  int found = 0;
  for (int i = 0; i < n; ++i) found += exists(prefix + "." + std::to_string(i)) ? 1 : 0;
  return found;
}

std::vector<ProcId> JobDir::processes() const {
  std::vector<ProcId> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rank.", 0) != 0 && name.rfind("child.", 0) != 0) continue;
    if (name.find(".tmp") != std::string::npos) continue;
    const Record r = record(name);
    if (r.count("pid") == 0 || r.count("start") == 0) continue;
    ProcId p;
    p.pid = static_cast<pid_t>(std::stol(r.at("pid")));
    p.start_min = p.start_max = std::stoull(r.at("start"));
    out.push_back(p);
  }
  return out;
}

}  // namespace zt
