// Ranks on other hosts, served by one agent per host started through --rsh:
// a stand-in for ssh that runs the command line locally the way ssh hands
// it to a remote shell, and two hosts made of network namespaces.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "netns_hosts.hpp"
#include "report_reader.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Processes on a remote host end through their own connection, not with
// the launcher: give them a moment.
void expect_gone_soon(const JobDir& dir, size_t expected) {
  const auto procs = dir.processes();
  EXPECT_EQ(procs.size(), expected);
  const auto left = wait_gone(procs, 10000);
  EXPECT_TRUE(left.empty()) << "left behind: " << describe(left);
}

TEST(FakeRemoteHosts, TrickyArgumentsArriveIntactAndAreNeverExecuted) {
  JobDir dir;
  const std::string work = dir.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  const std::vector<std::string> tricky = {
      "two words",
      "it's",
      "say \"hi\"",
      "$(touch " + dir.file("by-dollar") + ")",
      "`touch " + dir.file("by-backquote") + "`",
      "a; touch " + dir.file("by-semicolon"),
      "*",
      "first line\nsecond line",
      "",
      "-n",
      "~",
      "back\\slash",
      "$HOME ${PATH}",
      "tab\there",
      "'",
      "\"",
      "a|b&c>out<in",
      "{x,y} #not a comment",
      "caf\xc3\xa9",
  };
  const std::string log = dir.file("rsh.log");
  const std::string report = dir.file("report.json");
  std::vector<std::string> args = {"-n", "4", "--hosts", "127.0.0.2:2,127.0.0.3:2", "--rsh",
                                   fake_rsh("--log " + log), "--report", report,
                                   rank_program(), dir.path(), "ok"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  RunSetup setup;
  setup.cwd = work;
  LauncherRun run(args, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();

  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE("rank " + std::to_string(r));
    EXPECT_EQ(count_lines_with(run.out(), "rank " + std::to_string(r) + " of 4 ok"), 1) << run.describe();
    for (size_t i = 0; i < tricky.size(); ++i) {
      const std::string line = "rank " + std::to_string(r) + " arg " + std::to_string(i) + " ";
      EXPECT_NE(run.out().find(line + hex(tricky[i]) + "\n"), std::string::npos)
          << "argument " << i << " changed on its way:\n" << run.out();
    }
    EXPECT_EQ(run.out().find("rank " + std::to_string(r) + " arg " + std::to_string(tricky.size()) + " "),
              std::string::npos)
        << "more arguments than given";
    Record rec = dir.record("rank." + std::to_string(r));
    EXPECT_EQ(rec["ZAVARE_HOST"], "127.0.0.1");
    EXPECT_EQ(rec["SMP_ID"], std::to_string(r % 2));
    EXPECT_EQ(rec["SMP_PROCESS"], "2");
    EXPECT_EQ(rec["cwd"], work) << "ranks run in the launcher's working directory";
    EXPECT_EQ(rec.count("USE_TOTALVIEW"), 0u) << "the remote profile's switch was not cleared";
    EXPECT_EQ(rec.count("DOZIDU_AGGR_ENABLE"), 0u) << "the remote profile's switch was not cleared";
  }
  for (const char* name : {"by-dollar", "by-backquote", "by-semicolon"}) {
    EXPECT_FALSE(dir.exists(name)) << name << ": an argument was executed";
  }
  EXPECT_TRUE(std::filesystem::is_empty(work)) << "an argument was executed as a redirection";
  EXPECT_EQ(sorted_lines(read_text(log)), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}))
      << "one remote shell per host";

  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["hosts"], nlohmann::json({"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(doc["ranks"][3]["host"], "127.0.0.3");
  expect_gone_soon(dir, 4);
}

// This host by name is started directly; only the other one goes through
// the remote shell, and each host numbers its own ranks.
TEST(FakeRemoteHosts, ThisHostByNameIsStartedWithoutTheRemoteShell) {
  JobDir dir;
  const std::string log = dir.file("rsh.log");
  LauncherRun run({"-n", "5", "--hosts", this_host() + ":2,127.0.0.2:3", "--rsh", fake_rsh("--log " + log),
                   rank_program(), dir.path(), "ok"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(lines_in(read_text(log)), (std::vector<std::string>{"127.0.0.2"}));
  const std::vector<std::pair<std::string, std::string>> smp = {{"0", "2"}, {"1", "2"}, {"0", "3"},
                                                                {"1", "3"}, {"2", "3"}};
  for (int r = 0; r < 5; ++r) {
    Record rec = dir.record("rank." + std::to_string(r));
    EXPECT_EQ(std::make_pair(rec["SMP_ID"], rec["SMP_PROCESS"]), smp[static_cast<size_t>(r)]) << "rank " << r;
    EXPECT_EQ(count_lines_equal(run.out(), "rank " + std::to_string(r) + " of 5 ok"), 1) << run.describe();
  }
  expect_gone_soon(dir, 5);
}

// A batch system's allocation is the host list when none is given: the
// ranks spread over its hosts by their slots, -n defaults to all of them,
// and the other hosts are reached through the remote shell.
TEST(FakeRemoteHosts, BatchAllocationsPlaceTheRanksOnTheirHosts) {
  const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  struct Source {
    const char* variable;
    const char* text;  // the file's, or with no file the variable's value
    bool file;
  };
  const Source sources[] = {
      {"PBS_NODEFILE", "127.0.0.2\n127.0.0.2\n127.0.0.3\n127.0.0.3\n127.0.0.4\n127.0.0.4\n", true},
      {"PE_HOSTFILE",
       "127.0.0.2 2 all.q@a UNDEFINED\n127.0.0.3 2 all.q@b UNDEFINED\n127.0.0.4 2 all.q@c UNDEFINED\n",
       true},
      {"LSB_MCPU_HOSTS", "127.0.0.2 2 127.0.0.3 2 127.0.0.4 2", false},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.variable);
    JobDir dir;
    const std::string log = dir.file("rsh.log");
    const std::string report = dir.file("report.json");
    RunSetup setup;
    if (s.file) {
      const std::string path = dir.file("allocation");
      std::ofstream(path) << s.text;
      setup.extra_env = {std::string(s.variable) + "=" + path};
    } else {
      setup.extra_env = {std::string(s.variable) + "=" + s.text};
    }
    LauncherRun run({"-v", "--rsh", fake_rsh("--log " + log), "--report", report, rank_program(),
                     dir.path(), "ok"},
                    setup);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_NE(run.err().find(" s: 6 ranks on 3 hosts (rsh), hosts from " + std::string(s.variable) + "; "),
              std::string::npos)
        << run.describe();
    EXPECT_EQ(sorted_lines(read_text(log)), hosts) << "one remote shell per host";
    const auto doc = read_report(report);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["hosts"], nlohmann::json(hosts));
    ASSERT_EQ(doc["ranks"].size(), 6u) << run.describe();
    for (int r = 0; r < 6; ++r) {
      SCOPED_TRACE("rank " + std::to_string(r));
      EXPECT_EQ(count_lines_equal(run.out(), "rank " + std::to_string(r) + " of 6 ok"), 1) << run.describe();
      EXPECT_EQ(doc["ranks"][static_cast<size_t>(r)]["host"], hosts[static_cast<size_t>(r / 2)]);
      Record rec = dir.record("rank." + std::to_string(r));
      EXPECT_EQ(rec["SMP_ID"], std::to_string(r % 2));
      EXPECT_EQ(rec["SMP_PROCESS"], "2");
    }
    expect_gone_soon(dir, 6);
  }
}

// A host name from the batch system that a remote shell would take for an
// option ends the run before any shell starts, naming where it came from.
TEST(FakeRemoteHosts, AnOptionLikeHostInAnAllocationIsRefusedBeforeAnyShell) {
  JobDir dir;
  const std::string log = dir.file("rsh.log");
  const std::string path = dir.file("pe_hostfile");
  std::ofstream(path) << "127.0.0.2 2 all.q@a UNDEFINED\n-oProxyCommand=touch" << dir.file("ran")
                      << " 2 all.q@b UNDEFINED\n";
  RunSetup setup;
  setup.extra_env = {"PE_HOSTFILE=" + path};
  LauncherRun run({"--rsh", fake_rsh("--log " + log), rank_program(), dir.path(), "ok"}, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 2) << run.describe();
  EXPECT_EQ(run.err(), "zavare_run: PE_HOSTFILE " + path + " line 2: bad host name '-oProxyCommand=touch" +
                           dir.file("ran") + "': begins with '-'\nTry 'zavare_run --help' for more information.\n");
  EXPECT_FALSE(dir.exists("rsh.log")) << "a remote shell was started";
  EXPECT_FALSE(dir.exists("ran"));
}

// ssh failing for one host (status 255) must end the job at once; the ranks
// already started would otherwise wait out their 30 s time limit.
TEST(FakeRemoteHosts, FailedStartOnOneHostFailsTheJobAtOnce) {
  JobDir dir;
  LauncherRun run({"-n", "4", "--rank-timeout", "30", "--hosts", "127.0.0.2:2,127.0.0.3:2", "--rsh",
                   fake_rsh("--fail 127.0.0.3"), rank_program(), dir.path(), "ok"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_NE(run.exit_code(), 0) << run.describe();
  EXPECT_NE(run.err().find("ssh: connect to host 127.0.0.3 port 22: Connection refused"), std::string::npos)
      << run.describe();
  EXPECT_EQ(run.exit_code(), 255) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: the remote shell for 127.0.0.3 exited with status 255 before "
                           "zavare_agent connected\n"),
            std::string::npos)
      << run.describe();
  std::printf("the job ended after %.3f s\n", run.seconds());
  EXPECT_LT(run.seconds(), 5.0);
  // Ranks 0 and 1 may have been ended before they wrote their records.
  const auto left = wait_gone(dir.processes(), 10000);
  EXPECT_TRUE(left.empty()) << "left behind: " << describe(left);
}

// A login that never starts the agent ends the job, but only once the
// agents' own limit is up: a --rank-timeout kept short for the ranks does not
// shorten the time a host has to log the agent in.
TEST(FakeRemoteHosts, AnAgentThatNeverConnectsIsGivenTheJobsDefaultAtLeast) {
  JobDir dir;
  const std::string hang = dir.file("hanging-rsh");
  {
    std::ofstream f(hang);
    f << "#!/bin/sh\nexec sleep 60\n";
  }
  ASSERT_EQ(chmod(hang.c_str(), 0755), 0);
  LauncherRun run({"-n", "1", "--rank-timeout", "1", "--hosts", "127.0.0.2:1", "--rsh", hang, "true"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  // The default for one rank across hosts: 10 s, 1 for the rank, 10 for
  // the login.
  EXPECT_NE(run.err().find("zavare_run: zavare_agent did not connect within 21 s from 127.0.0.2; raise "
                           "--rank-timeout if its hosts need longer\n"),
            std::string::npos)
      << run.describe();
  EXPECT_GE(run.seconds(), 21.0) << run.describe();
}

// ---- Two hosts made of network namespaces -------------------------------

TEST(NamespaceHosts, JobSpansTwoHostsAndClaimsAcrossHostsAreRefused) {
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  JobDir dir;
  // Rank 0 (first host) also claims rank 3 (second host) from its own
  // process: right job, wrong host, refused by the first host's agent.
  LauncherRun run({"-n", "4", "--hosts", hosts.hosts(2), "--bind", hosts.launcher_address(), "--rsh", hosts.rsh(),
                   rank_program(), dir.path(), "bad-hellos"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(count_lines_with(run.out(), "rank " + std::to_string(r) + " of 4 ok"), 1) << run.describe();
    // Each rank talks to the agent of its own host, at the host's own address.
    EXPECT_EQ(dir.record("rank." + std::to_string(r))["ZAVARE_HOST"], hosts.address(r / 2));
  }
  EXPECT_NE(run.err().find("zavare_run: " + hosts.address(0) + ": rejected connection from " +
                           hosts.address(0) + ":"),
            std::string::npos)
      << run.describe();
  EXPECT_NE(run.err().find(": rank 3 does not run on this host\n"), std::string::npos) << run.describe();
  EXPECT_EQ(count_lines_with(run.out(), "rank 0 bad hello other-rank: closed"), 1) << run.describe();
  expect_gone_soon(dir, 4);
}

}  // namespace
}  // namespace zt
