// The MPI test programs of tests/mpi, built once with MPICH's wrapper
// (mpicc.mpich, into tests/mpi) and once with Open MPI's (mpicc.openmpi,
// into tests/mpi-openmpi) when the build was configured. The dependency
// script installs both, so a build without them is a broken setup: tests
// that need them fail, never pass by skipping.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"

namespace zt {

// MPICH speaks PMI-1 to the launcher, Open MPI PMIx.
enum class MpiFlavour { kMpich, kOpenMpi };

// The built program, e.g. mpi_program("ring") or
// mpi_program("ring", MpiFlavour::kOpenMpi).
std::string mpi_program(const std::string& name, MpiFlavour flavour = MpiFlavour::kMpich);
// Success when every one of that flavour's programs was built; else what
// is missing and how to get it.
::testing::AssertionResult mpi_programs_built(MpiFlavour flavour = MpiFlavour::kMpich);
// NAME=VALUE settings for MPICH ranks that all run on this host:
// UCX_TLS=self,sm unless the environment already chose UCX's transports.
// Shared memory only spares UCX its probing of network devices, which now
// and then fails a start-up for reasons of its own.
std::vector<std::string> one_host_mpi_env();
// A zavare_run of MPI ranks that all run on this host, with those settings.
RunSetup one_host_mpi_setup();

// zavare_run options (-x NAME=VALUE ...) that choose Open MPI's own
// transports: the ob1 messaging layer over shared memory between ranks of
// one host and TCP between hosts, never UCX, which may not work across
// network namespaces here; no single-copy shared memory (it needs ptrace
// rights between ranks that a container may not grant). With tcp_subnet
// (CIDR, e.g. "10.78.3.0/24") TCP is kept to the hosts' own network.
std::vector<std::string> openmpi_options(const std::string& tcp_subnet = "");

// Open MPI's own words, which must reach the user as they do under
// mpirun and srun. The bad_rank program's send to a rank that does not
// exist ends the job with these lines (each after the "[host:pid] "
// Open MPI starts them with).
extern const char* const kOpenMpiBadRankWords[3];
// openmpi_options(tcp_subnet) with a TCP interface that does not exist
// added to the list: every rank warns of it with this line and runs on.
std::vector<std::string> openmpi_options_with_a_missing_interface(const std::string& tcp_subnet = "");
extern const char* const kOpenMpiMissingInterfaceWarning;

// What the names program prints with n ranks (sorted like sorted_lines):
// the flavours differ in the class of a second publish of a name.
std::vector<std::string> names_lines(int n, MpiFlavour flavour);
// What the ports program prints with n ranks, sorted.
std::vector<std::string> ports_lines(int n);
// An mpi4py program of two or more ranks: rank 0 opens a port and
// publishes it, the last rank looks it up and connects, and they trade a
// Python object over the intercommunicator; ports_py_lines is what it
// prints.
extern const char* const kPortsPy;
std::vector<std::string> ports_py_lines(int n);

// An Open MPI program (or mpi4py script) and what it prints with n ranks.
struct MpiProgramCase {
  std::vector<std::string> program;
  std::vector<std::string> lines;
};
// The name service and port programs above, as Open MPI runs them.
std::vector<MpiProgramCase> openmpi_names_and_ports_cases(int n);

// Spawns that succeed, as Open MPI runs them from a job of any size: C
// spawn and spawn_multiple with a message each way from rank 0, and an
// MPIPoolExecutor mapping a function over four workers in each of the n
// ranks. Their lines leave
// out the universe size the C program prints last, which the caller
// checks (universe_line).
std::vector<MpiProgramCase> openmpi_spawn_cases(int n);
// "universe N": what rank 0 of the spawn program prints last.
std::string universe_line(int slots);
// The lines of a run without its universe line.
std::vector<std::string> without_universe(const std::vector<std::string>& lines);

// Debian's own Python, the one python3-mpi4py installs for: another python3
// may come first in PATH.
std::string debian_python();
// Success when debian_python() imports mpi4py; else how to get it.
::testing::AssertionResult mpi4py_installed();

}  // namespace zt
