#include "text_file.hpp"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

bool read_text(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

std::string read_text(const std::string& path) {
  std::string text;
  read_text(path, &text);
  return text;
}

bool write_text(const std::string& path, const std::string& text, int mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A mode given to open is cut by the umask; the caller asked for this one.
  const bool ok = done == text.size() && fchmod(fd, static_cast<mode_t>(mode)) == 0;
  return close(fd) == 0 && ok;
}

std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out = lines_in(text);
  std::sort(out.begin(), out.end());
  return out;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : lines_in(text)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

std::vector<std::string> every_rank(int n, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> out;
  for (int r = 0; r < n; ++r) out.push_back(prefix + std::to_string(r) + suffix);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zt
