#include "exported_env.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

std::vector<std::string> exported(std::vector<std::string> env, EnvExport choice,
                                  const std::vector<std::string>& names = {},
                                  const std::vector<std::string>& passed = {},
                                  bool carried = false) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return exported_environment(envp.data(), choice, names, passed, carried);
}

TEST(ExportedEnvironment, WhatDescribesThisHostStaysHere) {
  for (const char* here :
       {"HOSTNAME=a", "HOST=a", "PWD=/x", "OLDPWD=/y", "SHLVL=2", "_=/usr/bin/zavare_run",
        "SSH_CONNECTION=1 2 3 4", "SSH_AUTH_SOCK=/tmp/s", "DISPLAY=:0", "XAUTHORITY=/x",
        "XDG_SESSION_ID=3", "XDG_RUNTIME_DIR=/run/user/0", "DBUS_SESSION_BUS_ADDRESS=x",
        "TMUX=/tmp/t", "TMUX_PANE=%1", "ZAVARE_RANK=0", "PMI_FD=3", "PMI_RANK=1",
        "PMIX_NAMESPACE=x", "PMIX_RANK=0", "SLURM_PMIX_MAPPING_SERV=x", "SLURM_PMI_KVS=1",
        "OMPI_COMM_WORLD_RANK=0", "PRTE_LAUNCHED=1", "OMPI_MCA_orte_hnp_uri=x",
        "OMPI_MCA_ess_base_jobid=1"}) {
    EXPECT_TRUE(stays_on_this_host(here)) << here;
  }
  for (const char* travels : {"PATH=/bin", "HOME=/h", "LD_LIBRARY_PATH=/l", "OMP_NUM_THREADS=3",
                              "SLURM_JOB_ID=4", "HOSTS=x", "PMI=1", "SSH=x", "TERM=xterm",
                              "OMPI_MCA_btl=self,tcp", "PMIX_MCA_gds=hash",
                              "OMPI_ALLOW_RUN_AS_ROOT=1"}) {
    EXPECT_FALSE(stays_on_this_host(travels)) << travels;
  }
}

TEST(ExportedEnvironment, EachChoiceThenPassedVariables) {
  // The job's switches and numbers are the launcher's to set on each host.
  const std::vector<std::string> env = {"PATH=/bin", "HOSTNAME=a", "USE_TOTALVIEW=",
                                        "OMP_NUM_THREADS=3", "DOZIDU_AGGR_ENABLE=1", "SMP_ID=3",
                                        "EMPTY=", "A=1"};
  EXPECT_EQ(exported(env, EnvExport::kAll),
            (std::vector<std::string>{"PATH=/bin", "OMP_NUM_THREADS=3", "EMPTY=", "A=1"}));
  EXPECT_EQ(exported(env, EnvExport::kNone), std::vector<std::string>{});
  // A name in the list travels even if it would stay; an unset one does not.
  EXPECT_EQ(exported(env, EnvExport::kList, {"HOSTNAME", "EMPTY", "UNSET"}),
            (std::vector<std::string>{"HOSTNAME=a", "EMPTY="}));
  // -x replaces in place, or adds at the end.
  EXPECT_EQ(exported(env, EnvExport::kAll, {}, {"A=2", "B=3"}),
            (std::vector<std::string>{"PATH=/bin", "OMP_NUM_THREADS=3", "EMPTY=", "A=2", "B=3"}));
  EXPECT_EQ(exported(env, EnvExport::kNone, {}, {"A=2"}), std::vector<std::string>{"A=2"});
  // srun has carried the whole environment already: only what is chosen
  // beyond it travels.
  EXPECT_EQ(exported(env, EnvExport::kAll, {}, {"B=3"}, true), std::vector<std::string>{"B=3"});
  EXPECT_EQ(exported(env, EnvExport::kList, {"A"}, {}, true), std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace zr
