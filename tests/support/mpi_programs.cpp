#include "mpi_programs.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "subprocess.hpp"

namespace zt {

namespace {

struct FlavourBuild {
  const char* dir;      // under the build's tests/
  const char* wrapper;  // the compiler wrapper tests/CMakeLists.txt looks for
  const char* packages;
};

FlavourBuild build_of(MpiFlavour flavour) {
  if (flavour == MpiFlavour::kOpenMpi) return {"tests/mpi-openmpi", "mpicc.openmpi", "openmpi-bin and libopenmpi-dev"};
  return {"tests/mpi", "mpicc.mpich", "mpich and libmpich-dev"};
}

}  // namespace

std::string mpi_program(const std::string& name, MpiFlavour flavour) {
  return bin(std::string(build_of(flavour).dir) + "/" + name);
}

::testing::AssertionResult mpi_programs_built(MpiFlavour flavour) {
  const FlavourBuild b = build_of(flavour);
  std::string missing;
  // Those tests/CMakeLists.txt builds, all at once.
  for (const char* name : {"hello", "ring", "allreduce", "abort", "early_exit"}) {
    if (access(mpi_program(name, flavour).c_str(), X_OK) != 0) {
      missing += std::string(missing.empty() ? "" : ", ") + name;
    }
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no MPI test programs in " << bin(b.dir) << " (" << missing << "): "
                                       << b.wrapper << " was not found when the build was configured; install "
                                       << b.packages << " (scripts/install-deps.sh) and configure again";
}

std::vector<std::string> one_host_mpi_env() {
  if (getenv("UCX_TLS") != nullptr) return {};
  return {"UCX_TLS=self,sm"};
}

RunSetup one_host_mpi_setup() {
  RunSetup s;
  s.extra_env = one_host_mpi_env();
  return s;
}

std::vector<std::string> openmpi_options(const std::string& tcp_subnet) {
  std::vector<std::string> x = {"-x", "OMPI_MCA_pml=ob1", "-x", "OMPI_MCA_btl=self,vader,tcp",
                                "-x", "OMPI_MCA_btl_vader_single_copy_mechanism=none"};
  if (!tcp_subnet.empty()) x.insert(x.end(), {"-x", "OMPI_MCA_btl_tcp_if_include=" + tcp_subnet});
  return x;
}

const char* const kOpenMpiBadRankWords[3] = {"*** An error occurred in MPI_Send", "*** MPI_ERR_RANK: invalid rank",
                                              "*** MPI_ERRORS_ARE_FATAL"};

std::vector<std::string> openmpi_options_with_a_missing_interface(const std::string& tcp_subnet) {
  std::vector<std::string> x = openmpi_options(tcp_subnet);
  // The later -x of the same name wins.
  x.insert(x.end(), {"-x", "OMPI_MCA_btl_tcp_if_include=" + (tcp_subnet.empty() ? "" : tcp_subnet + ",") + "zt-none0"});
  return x;
}

const char* const kOpenMpiMissingInterfaceWarning =
    "WARNING: An invalid value was given for btl_tcp_if_include.  This";

std::string debian_python() { return "/usr/bin/python3"; }

::testing::AssertionResult mpi4py_installed() {
  SpawnSpec spec;
  spec.argv = {debian_python(), "-c", "import mpi4py"};
  spec.dies_with_test = true;
  Subprocess p(spec);
  if (p.finish(60000) && p.exit_code() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << debian_python()
                                       << " cannot import mpi4py: install python3-mpi4py (scripts/install-deps.sh)\n"
                                       << p.describe();
}

}  // namespace zt
