// What the two load generators (ranks against zavare_run, agents against
// zavare_run) share: a clock, how they give up, the address block a rank
// publishes, and a process's memory as /proc reports it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace loadgen {

constexpr int kBlock = 12;  // address block per rank: the table's slot

inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] inline void die(const std::string& what) {
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  exit(1);
}

[[noreturn]] inline void die_errno(const std::string& call) {
  die(call + ": " + strerror(errno));
}

// Byte i of rank's block: every rank's differs, so a misplaced slot shows.
inline uint8_t block_byte(int32_t rank, int i) {
  return static_cast<uint8_t>(rank * 7 + i * 13 + (rank >> 8));
}

// A field of /proc/PID/status in kB (VmHWM, VmRSS).
inline long status_kb(int pid, const char* field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die_errno("open " + path);
  std::string text;
  char buf[4096];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(k));
  close(fd);
  const std::string key = std::string("\n") + field + ":";
  const size_t at = text.find(key);
  if (at == std::string::npos) die(std::string("no ") + field + " for pid " + std::to_string(pid));
  return strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace loadgen
