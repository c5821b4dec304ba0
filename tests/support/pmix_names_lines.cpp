#include "pmix_names_lines.hpp"

#include "text_file.hpp"

namespace zt {

std::string pmix_names_rank() { return std::string(ZAVARE_BIN_DIR) + "/tests/pmix_names_rank"; }

std::vector<std::string> pmix_names_lines(int n) {
  std::string lines;
  for (const char* r0 : {"publish 7 values: SUCCESS", "publish of a name already published: EXISTS",
                         "publish to be read once: SUCCESS", "unpublish: SUCCESS"}) {
    lines += std::string("rank 0: ") + r0 + "\n";
  }
  for (const char* r1 : {"lookup of a name nobody published: NOT-FOUND", "waiting lookup: SUCCESS",
                         "7 of 7 values as rank 0 published them", "first lookup of a name read once: SUCCESS",
                         "second lookup of a name read once: NOT-FOUND",
                         "unpublish of another rank's name: NOT-FOUND", "lookup after unpublish: NOT-FOUND"}) {
    lines += std::string("rank 1: ") + r1 + "\n";
  }
  for (int r = 0; r < n; ++r) {
    const std::string rank = "rank " + std::to_string(r) + ": ";
    lines += rank + "connect: SUCCESS\n" + rank + "disconnect: SUCCESS\n";
    if (r == 0 || r == n - 1) lines += rank + "connect of the first and the last: SUCCESS\n";
  }
  return sorted_lines(lines);
}

}  // namespace zt
