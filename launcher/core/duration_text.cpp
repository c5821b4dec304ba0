#include "duration_text.hpp"

#include <inttypes.h>
#include <stdio.h>

namespace zr {

std::string seconds_text(int64_t ms) {
  char text[48];
  snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace zr
