// The srun that starts a job's agents: its words and its environment.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slurm_bootstrap.hpp"

namespace zr {
namespace {

bool has(const std::vector<std::string>& v, const std::string& word) {
  return std::find(v.begin(), v.end(), word) != v.end();
}

TEST(SrunAgentArgv, OneAgentPerNodeAndTheAgentLast) {
  const std::vector<std::string> nodes = {"n1", "n3"};
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole allocation" : "some nodes");
    const auto argv = srun_agent_argv("srun", nodes, whole, "/opt/z/zavare_agent", "10.0.0.1:4000");
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[0], "srun");
    for (const char* w : {"--nodes=2", "--ntasks=2", "--ntasks-per-node=1", "--overlap",
                          "--input=none", "--kill-on-bad-exit=1"}) {
      EXPECT_TRUE(has(argv, w)) << w;
    }
    EXPECT_EQ(has(argv, "--nodelist=n1,n3"), !whole);
    const std::vector<std::string> tail(argv.end() - 3, argv.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"/opt/z/zavare_agent", "--connect", "10.0.0.1:4000"}));
    for (const std::string& w : argv) {
      EXPECT_EQ(w.find("SECRET"), std::string::npos) << "the secret is no word of srun's: " << w;
    }
  }
}

TEST(SrunEnvironment, CarriesTheSecretOnceWhateverWasInherited) {
  const auto env = srun_environment({"PATH=/bin", "ZAVARE_AGENT_SECRET=old", "HOME=/root"}, "s3");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/root", "ZAVARE_AGENT_SECRET=s3"}));
}

}  // namespace
}  // namespace zr
