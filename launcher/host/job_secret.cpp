#include "job_secret.hpp"

#include <errno.h>
#include <sys/random.h>

#include <stdexcept>

#include "system_error.hpp"

namespace zr {

std::string make_job_secret() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_setup("getrandom");
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

bool same_secret(const std::vector<uint8_t>& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

}  // namespace zr
