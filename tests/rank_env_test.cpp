// The environment ranks start with.
#include "rank_env.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(RankEnvironment, DropsTheJobsVariablesFromTheInheritedOnes) {
  std::vector<std::string> env = {"PATH=/bin",          "ZAVARE_RANK=3",     "ZAVARE_RANKS=keep",
                                  "USE_TOTALVIEW",      "USE_TOTALVIEW=0",   "USE_TOTALVIEWER=1",
                                  "SMP_ID=1",           "DOZIDU_AGGR_ENABLE=1", "HOME=/h",
                                  "PMI_FD=5",           "PMI_PORT=h:1",      "PMI_RANK=0",
                                  "PMI_SIZE=2",         "PMI_ID=0",          "PMI_DEBUG=1",
                                  "OMPI_COMM_WORLD_RANK=7", "MPI_LOCALRANKID=2", "OMPI_MCA_btl=self"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(inherited_environment(envp.data()),
            (std::vector<std::string>{"PATH=/bin", "ZAVARE_RANKS=keep", "USE_TOTALVIEWER=1", "HOME=/h",
                                      "PMI_DEBUG=1", "OMPI_MCA_btl=self"}));
}

TEST(RankEnvironment, RankVariablesInOrderWithSwitchesOnlyWhenOn) {
  JobVariables job{"127.0.0.1", 4000, 8, 42, 30, false, false};
  const Variables plain = rank_variables(job, 5, 1, 4);
  EXPECT_EQ(plain, (Variables{{"ZAVARE_HOST", "127.0.0.1"}, {"ZAVARE_PORT", "4000"},
                              {"ZAVARE_NPROCS", "8"}, {"ZAVARE_RANK", "5"}, {"ZAVARE_ID", "42"},
                              {"SMP_ID", "1"}, {"SMP_PROCESS", "4"}, {"ZAVARE_TIMEOUT", "30"},
                              {"OMPI_COMM_WORLD_RANK", "5"}, {"OMPI_COMM_WORLD_SIZE", "8"},
                              {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "4"},
                              {"OMPI_COMM_WORLD_NODE_RANK", "1"}, {"MPI_LOCALRANKID", "1"},
                              {"MPI_LOCALNRANKS", "4"}}));
  job.debugger_tables = job.aggregation = true;
  const Variables both = rank_variables(job, 5, 1, 4);
  ASSERT_EQ(both.size(), plain.size() + 2);
  EXPECT_EQ(both[plain.size()], (std::pair<std::string, std::string>{"USE_TOTALVIEW", "1"}));
  EXPECT_EQ(both[plain.size() + 1],
            (std::pair<std::string, std::string>{"DOZIDU_AGGR_ENABLE", "1"}));
}

TEST(RankEnvironment, PassedVariablesByNameOrValueReplaceInPlace) {
  std::string a = "LD_LIBRARY_PATH=/opt/lib", b = "LANG=C", c = "LANGUAGE=en";
  char* envp[] = {a.data(), b.data(), c.data(), nullptr};
  const Variables passed =
      passed_variables({"LANG", "UNSET_HERE", "OMP_NUM_THREADS=4", "EMPTY=", "LD_LIBRARY_PATH"}, envp);
  EXPECT_EQ(passed, (Variables{{"LANG", "C"}, {"OMP_NUM_THREADS", "4"}, {"EMPTY", ""},
                               {"LD_LIBRARY_PATH", "/opt/lib"}}));
  EXPECT_EQ(with_variables({"LANG=fr", "PATH=/bin"}, {{"PATH", "/usr/bin"}, {"X", "1"}, {"X", "2"}}),
            (std::vector<std::string>{"LANG=fr", "PATH=/usr/bin", "X=2"}));
}

}  // namespace
}  // namespace zr
