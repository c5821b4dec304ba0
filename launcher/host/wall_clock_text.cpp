#include "wall_clock_text.hpp"

#include <stdio.h>
#include <time.h>

namespace zr {

std::string wall_clock_text() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000));
  return text;
}

}  // namespace zr
