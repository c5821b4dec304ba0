#include "mpi_programs.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "subprocess.hpp"
#include "text_file.hpp"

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

std::vector<std::string> names_lines(int n, MpiFlavour flavour) {
  const std::string last = "rank " + std::to_string(n - 1);
  const std::string port = "zavare-port-" + std::to_string(n);
  return sorted_lines("rank 0: published zavare-names-test as " + port + "\n" +
                      "rank 0: second publish failed: " +
                      (flavour == MpiFlavour::kMpich ? "MPI_ERR_NAME" : "MPI_ERR_FILE_EXISTS") + "\n" +
                      last + ": looked up zavare-names-test: " + port + "\n" +
                      "rank 0: unpublished zavare-names-test\n" + last +
                      ": lookup after unpublish failed: MPI_ERR_NAME\n");
}

std::vector<std::string> ports_lines(int n) {
  const std::string last = "rank " + std::to_string(n - 1);
  return sorted_lines(last + ": lookup of an unpublished name failed: MPI_ERR_NAME\n" +
                      "rank 0: published zavare-ports-test\n" + last + ": looked up zavare-ports-test\n" +
                      last + ": got 42 over the connected intercommunicator\n" +
                      "rank 0: got 43 over the accepted intercommunicator\n" +
                      "rank 0: unpublished zavare-ports-test\n" + last +
                      ": lookup after unpublish failed: MPI_ERR_NAME\n" +
                      "rank 0: got 43 over the joined intercommunicator\n" + last +
                      ": got 42 over the joined intercommunicator\n");
}

const char* const kPortsPy =
    "from mpi4py import MPI\n"
    "w = MPI.COMM_WORLD\n"
    "last = w.size - 1\n"
    "if w.rank == 0:\n"
    "    port = MPI.Open_port()\n"
    "    MPI.Publish_name('zavare-py', port)\n"
    "w.Barrier()\n"
    "if w.rank == 0:\n"
    "    c = MPI.COMM_SELF.Accept(port)\n"
    "    c.send({'from': 0, 'n': w.size}, dest=0)\n"
    "    print('rank 0: answer', c.recv(source=0))\n"
    "    c.Disconnect()\n"
    "    MPI.Unpublish_name('zavare-py', port)\n"
    "    MPI.Close_port(port)\n"
    "elif w.rank == last:\n"
    "    c = MPI.COMM_SELF.Connect(MPI.Lookup_name('zavare-py'))\n"
    "    got = c.recv(source=0)\n"
    "    print('rank %d: got' % w.rank, got)\n"
    "    c.send(got['n'] * 2, dest=0)\n"
    "    c.Disconnect()\n";

std::vector<std::string> ports_py_lines(int n) {
  return sorted_lines("rank 0: answer " + std::to_string(2 * n) + "\nrank " + std::to_string(n - 1) +
                      ": got {'from': 0, 'n': " + std::to_string(n) + "}\n");
}

std::vector<MpiProgramCase> openmpi_names_and_ports_cases(int n) {
  return {
      {{mpi_program("names", MpiFlavour::kOpenMpi)}, names_lines(n, MpiFlavour::kOpenMpi)},
      {{mpi_program("ports", MpiFlavour::kOpenMpi)}, ports_lines(n)},
      {{debian_python(), "-c", kPortsPy}, ports_py_lines(n)},
  };
}

const char* const kPoolPy =
    "from mpi4py.futures import MPIPoolExecutor\n"
    "if __name__ == '__main__':\n"
    "    with MPIPoolExecutor(max_workers=4) as ex:\n"
    "        print('sum of squares', sum(ex.map(pow, range(200), [2] * 200)))\n";

std::vector<MpiProgramCase> openmpi_spawn_cases(int n) {
  const std::string spawn = mpi_program("spawn", MpiFlavour::kOpenMpi);
  return {
      {{spawn, "spawn", "2"},
       sorted_lines("child 0 of 2 app 0 got 1\nchild 1 of 2 app 0 got 2\n"
                    "parent got 10 from child 0\nparent got 20 from child 1\n")},
      {{spawn, "multiple"},
       sorted_lines("child 0 of 3 app 0 got 1\nchild 1 of 3 app 1 got 2\nchild 2 of 3 app 1 got 3\n"
                    "parent got 10 from child 0\nparent got 20 from child 1\nparent got 30 from child 2\n")},
      // Every rank of the job runs a pool of its own.
      {{debian_python(), "-c", kPoolPy}, std::vector<std::string>(static_cast<size_t>(n), "sum of squares 2646700")},
  };
}

std::string universe_line(int slots) { return "universe " + std::to_string(slots); }

std::vector<std::string> without_universe(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("universe ", 0) != 0) out.push_back(l);
  }
  return out;
}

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
