#include "mpi_programs.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "subprocess.hpp"

namespace zt {

std::string mpi_program(const std::string& name) { return bin("tests/mpi/" + name); }

::testing::AssertionResult mpi_programs_built() {
  std::string missing;
  // Those tests/CMakeLists.txt builds, all at once.
  for (const char* name : {"hello", "ring", "allreduce", "abort", "early_exit"}) {
    if (access(mpi_program(name).c_str(), X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no MPI test programs in " << bin("tests/mpi") << " (" << missing
         << "): mpicc was not found when the build was configured; install mpich and "
            "libmpich-dev (scripts/install-deps.sh) and configure again";
}

std::vector<std::string> one_host_mpi_env() {
  if (getenv("UCX_TLS") != nullptr) return {};
  return {"UCX_TLS=self,sm"};
}

}  // namespace zt
