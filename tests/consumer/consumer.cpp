// A C++ program that uses the installed client's C header: start-up, one
// exchange (with the debugger tables when the launcher serves them), two
// barriers and finalize.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pmgr_client.h>

namespace {

int32_t me = -1;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "consumer_cxx: rank %d: %s\n", me, what.c_str());
  std::exit(3);
}

struct Block {
  int32_t rank;
  int32_t np;
  int32_t pid;
};
static_assert(sizeof(Block) == 12, "one table slot");

}  // namespace

int main(int argc, char** argv) {
  int32_t np = 0, id = 0, smp_id = 0, smp_process = 0;
  if (pmgr_client_init(&argc, &argv, &np, &me, &id, &smp_id, &smp_process) != 1) {
    fail("pmgr_client_init did not return 1");
  }

  const Block mine{me, np, static_cast<int32_t>(getpid())};
  std::vector<Block> table(static_cast<size_t>(np));
  std::vector<int32_t> pids(static_cast<size_t>(np), -1);
  char** hostnames = nullptr;
  if (pmgr_exchange_addresses(&mine, sizeof mine, table.data(), pids.data(), &hostnames, 0) != 1) {
    fail("pmgr_exchange_addresses did not return 1");
  }
  for (int32_t j = 0; j < np; ++j) {
    const Block& b = table[static_cast<size_t>(j)];
    if (b.rank != j || b.np != np) fail("wrong slot " + std::to_string(j) + " in the address table");
    // With the debugger tables the launcher's pid table must agree with
    // what each rank published about itself.
    if (std::getenv("USE_TOTALVIEW") != nullptr) {
      if (pids[static_cast<size_t>(j)] != b.pid) fail("pid table disagrees at " + std::to_string(j));
      if (hostnames == nullptr || hostnames[j] == nullptr || hostnames[j][0] == '\0') {
        fail("no host name for rank " + std::to_string(j));
      }
    }
  }

  for (int round = 0; round < 2; ++round) {
    if (pmgr_barrier() != 1) fail("pmgr_barrier did not return 1");
  }
  if (pmgr_finalize() != 1) fail("pmgr_finalize did not return 1");
  std::printf("consumer_cxx rank %d of %d ok\n", me, np);
  return 0;
}
