#include "progress_line.hpp"

#include <unistd.h>

#include <utility>

namespace zr {

namespace {
void put(int fd, const std::string& s) {
  ssize_t ignored = write(fd, s.data(), s.size());
  (void)ignored;
}
}  // namespace

std::string progress_text(const std::string& subject, int32_t started, int32_t connected,
                          int32_t finalized) {
  return "zavare_run: " + subject + ": " + std::to_string(started) +
         " started, " + std::to_string(connected) + " connected, " +
         std::to_string(finalized) + " finalized";
}

ProgressLine::ProgressLine(int fd, int32_t np, std::string subject, int32_t min_ranks)
    : fd_(fd), subject_(std::move(subject)), enabled_(np >= min_ranks && isatty(fd) == 1) {}

void ProgressLine::update(int64_t now_ms, int32_t started, int32_t connected,
                          int32_t finalized, bool force) {
  if (!enabled_ || (!force && now_ms - last_ms_ < 100)) return;
  last_ms_ = now_ms;
  put(fd_, "\r\033[K" + progress_text(subject_, started, connected, finalized));
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  put(fd_, "\r\033[K");
  shown_ = false;
}

}  // namespace zr
