// The MPI test programs of tests/mpi, built with mpicc when the build was
// configured. The dependency script installs MPICH, so a build without them
// is a broken setup: tests that need them fail, never pass by skipping.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zt {

// The built program, e.g. mpi_program("ring").
std::string mpi_program(const std::string& name);
// Success when every one of them was built; else what is missing and how
// to get it.
::testing::AssertionResult mpi_programs_built();
// NAME=VALUE settings for MPI ranks that all run on this host: UCX_TLS=self,sm
// unless the environment already chose UCX's transports. Shared memory only
// spares UCX its probing of network devices, which now and then fails a
// start-up for reasons of its own.
std::vector<std::string> one_host_mpi_env();

}  // namespace zt
