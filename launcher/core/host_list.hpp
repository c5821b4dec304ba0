// Host lists: --hosts h1,h2:4 and host files.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace zr {

struct HostSlots {
  std::string host;
  int slots = 1;
};

// "h1,h2:4,h3": returns false with an error message on bad syntax (empty
// host, slots not a positive integer).
bool parse_host_list(const std::string& text, std::vector<HostSlots>* out,
                     std::string* error);

// One host per line, optional ":slots", '#' starts a comment, blank lines
// ignored. Errors name the line number.
bool parse_hostfile(std::istream& in, std::vector<HostSlots>* out,
                    std::string* error);

}  // namespace zr
