// Host lists: --hosts h1,h2:4 and host files.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace zr {

struct HostSlots {
  std::string host;
  int slots = 1;
  // A host file's max_slots=N: no more than N ranks on this host, even
  // with --oversubscribe. 0: no such limit.
  int max_slots = 0;
};

// Why `host` cannot be a host name, or "" when it can. A name is handed to
// the remote shell as one word, so blanks, control characters and a
// leading '-' (which the shell would take for an option) are refused.
std::string host_name_problem(const std::string& host);

// "h1,h2:4,h3": returns false with an error message on bad syntax (empty
// host, slots not a positive integer).
bool parse_host_list(const std::string& text, std::vector<HostSlots>* out,
                     std::string* error);

// One host per line, "HOST[:SLOTS]" or "HOST [slots=SLOTS] [max_slots=MAX]"
// (SLOTS defaults to 1, or to MAX when only MAX is given), '#' starts a
// comment, blank lines ignored. Errors name the line number.
bool parse_hostfile(std::istream& in, std::vector<HostSlots>* out,
                    std::string* error);

}  // namespace zr
