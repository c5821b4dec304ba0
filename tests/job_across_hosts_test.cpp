// Jobs across the hosts of a fabric (fabric.hpp), the same scenarios on
// each: the ring passes its token, and every way such a job ends -- a rank
// killed on a remote host, an agent killed, an abort, the launcher killed,
// a start-up that stalls -- ends it with the exact status and message and
// leaves no process of it on any host.
//
// JobAcrossHosts holds the scenarios where the way the hosts are reached
// plays a part, and runs on every fabric; JobEndAcrossHosts those that an
// agent tells over its own link, and leaves out real ssh, whose logins only
// make them slower.
//
// OpenMpiAcrossHosts runs Open MPI's programs (served through PMIx) on
// namespace hosts and the Slurm test cluster: they talk across the hosts,
// and an abort or an early exit on a remote host ends the job as with
// PMI-1.
//
// This source is built four times: for the fabrics of this machine, and
// with ZAVARE_SLURM_FABRIC for the Slurm test cluster, whose tests are
// labelled "slurm"; each of the two again with ZAVARE_OMPI_FABRICS for the
// Open MPI scenarios alone, labelled "ompi", so that they run as a group.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fabric.hpp"
#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "pmix_names_lines.hpp"
#include "recorded_opens.hpp"
#include "report_reader.hpp"
#include "sanitized_build.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 120000;
// Processes on a remote host end through their own connection, not with
// the launcher: give them a moment.
constexpr int kGoneMs = 5000;

std::string regex_quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

int count_lines_matching(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  int n = 0;
  for (const std::string& line : lines_in(text)) n += std::regex_match(line, re) ? 1 : 0;
  return n;
}

class JobAcrossHosts : public ::testing::TestWithParam<FabricKind> {
 protected:
  void SetUp() override {
    fabric_ = GetParam().make();
    ASSERT_TRUE(fabric_->ok());
  }

  // Starts rank_program in `mode` on every slot and waits until each rank
  // is through its exchange.
  std::unique_ptr<FabricJob> start_ready(const JobDir& dir, std::vector<std::string> args, const std::string& mode) {
    args.insert(args.end(), {rank_program(), dir.path(), mode});
    std::unique_ptr<FabricJob> job = fabric_->start(args);
    const int np = fabric_->np();
    EXPECT_TRUE(job->run().wait_until([&] { return dir.count("ready", np) == np; }, kJobMs))
        << job->run().describe();
    return job;
  }

  std::unique_ptr<Fabric> fabric_;
};

class JobEndAcrossHosts : public JobAcrossHosts {};

TEST_P(JobAcrossHosts, RingPassesTheTokenAndLeavesNothing) {
  Fabric& f = *fabric_;
  JobDir dir;
  const std::string report = dir.file("report.json");
  const auto job = f.start({"--report", report, bin("examples/ring")});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const int np = f.np();
  expect_ranks_said(
      run.out(), np,
      [np](int r) { return "ring: rank " + std::to_string(r) + " of " + std::to_string(np) + " passed the token"; },
      run.describe());
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object()) << run.describe();
  EXPECT_EQ(doc["launcher"], f.launcher());
  EXPECT_EQ(doc["np"], np);
  std::vector<std::string> hosts;
  for (int k = 0; k < f.hosts(); ++k) hosts.push_back(f.host(k));
  EXPECT_EQ(doc["hosts"], nlohmann::json(hosts));
  // In blocks, host by host, as many as each host takes.
  for (int r = 0; r < np; ++r) EXPECT_EQ(doc["ranks"][r]["host"], f.host(job->host_of(r))) << "rank " << r;
  EXPECT_TRUE(f.reached_each_host_once(*job));
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// The launcher's environment reaches every rank on every host by default,
// whether LAUNCH carries it (a remote shell starts from a login's
// environment) or srun does; -x still wins.
TEST_P(JobAcrossHosts, EveryRankGetsTheLaunchersEnvironment) {
  Fabric& f = *fabric_;
  ASSERT_EQ(setenv("ZT_FROM_LAUNCHER", "yes", 1), 0);
  ASSERT_EQ(setenv("ZT_OVERRIDDEN", "launcher", 1), 0);
  const auto job = f.start({"-x", "ZT_OVERRIDDEN=x", "sh", "-c",
                            "echo \"v=${ZT_FROM_LAUNCHER-unset} o=${ZT_OVERRIDDEN-unset}\""});
  unsetenv("ZT_FROM_LAUNCHER");
  unsetenv("ZT_OVERRIDDEN");
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(count_lines_matching(run.out(), "v=yes o=x"), f.np()) << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// mpirun's and Hydra's per-rank variables, which wrapper scripts read to
// pick a GPU or CPUs, agree with the placement on every host.
TEST_P(JobAcrossHosts, EveryRankGetsItsPlaceInMpirunsAndHydrasWords) {
  Fabric& f = *fabric_;
  const auto job = f.start({"sh", "-c",
                            "echo $OMPI_COMM_WORLD_RANK $OMPI_COMM_WORLD_SIZE $OMPI_COMM_WORLD_LOCAL_RANK "
                            "$OMPI_COMM_WORLD_LOCAL_SIZE $OMPI_COMM_WORLD_NODE_RANK $MPI_LOCALRANKID "
                            "$MPI_LOCALNRANKS"});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const int np = f.np();
  std::vector<std::string> want;
  for (int r = 0; r < np; ++r) {
    int local = 0, local_size = 0;
    for (int q = 0; q < np; ++q) {
      if (job->host_of(q) != job->host_of(r)) continue;
      ++local_size;
      if (q < r) ++local;
    }
    const std::string l = std::to_string(local), ls = std::to_string(local_size);
    want.push_back(std::to_string(r) + " " + std::to_string(np) + " " + l + " " + ls + " " + l + " " + l + " " + ls);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_lines(run.out()), want) << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// A rank's standard output is a terminal on every host, so that a line it
// prints with stdio shows while it still runs (it waits until the test has
// seen every rank's); --buffered reaches every agent and gives pipes.
TEST_P(JobAcrossHosts, RanksPrintToATerminalOnEveryHostUnlessBuffered) {
  Fabric& f = *fabric_;
  const int np = f.np();
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "--buffered" : "by default");
    JobDir dir;
    std::vector<std::string> args;
    if (buffered) args.push_back("--buffered");
    args.insert(args.end(), {stdio_rank(), dir.path(), "wait"});
    const auto job = f.start(args);
    LauncherRun& run = job->run();
    const std::string is = buffered ? ": a pipe" : ": a terminal";
    if (!buffered) {
      EXPECT_TRUE(run.wait_until([&] { return count_lines_with(run.out(), is) == np; }, kJobMs))
          << "not every rank's line showed before the ranks were let go\n" << run.describe();
    }
    dir.touch("go");
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    expect_ranks_said(run.out(), np, [&](int r) { return "rank " + std::to_string(r) + is; },
                      run.describe());
    expect_ranks_said(run.out(), np, [](int r) { return "rank " + std::to_string(r) + ": done"; },
                      run.describe());
  }
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// What LAUNCH asks of each rank's streams holds on every host: merged,
// stderr comes into stdout in the order written, on a terminal or a pipe;
// a pattern's file is made by the host that runs the rank, named with it.
TEST_P(JobAcrossHosts, EveryHostMergesStderrAndWritesThePatternsFiles) {
  Fabric& f = *fabric_;
  const int np = f.np();
  const std::string turns =
      "echo \"$ZAVARE_RANK 1\"; echo \"$ZAVARE_RANK 2\" >&2; echo \"$ZAVARE_RANK 3\"";
  for (const char* how : {"-u", "--buffered"}) {
    SCOPED_TRACE(how);
    const auto job = f.start({how, "--merge-stderr-to-stdout", "sh", "-c", turns});
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    // (Under Slurm, salloc speaks on standard error too.)
    EXPECT_EQ(count_lines_matching(run.err(), "[0-9]+ [0-9]"), 0) << run.describe();
    for (int r = 0; r < np; ++r) {
      std::vector<std::string> mine;
      for (const std::string& line : lines_in(run.out())) {
        if (line.rfind(std::to_string(r) + " ", 0) == 0) mine.push_back(line);
      }
      const std::string p = std::to_string(r) + " ";
      EXPECT_EQ(mine, (std::vector<std::string>{p + "1", p + "2", p + "3"})) << run.describe();
    }
  }
  JobDir dir;
  const auto job = f.start({"-outfile-pattern", dir.path() + "/out.%h.%r", "-errfile-pattern",
                            dir.path() + "/err.%r", "sh", "-c",
                            "echo \"out $ZAVARE_RANK\"; echo \"err $ZAVARE_RANK\" >&2"});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(run.out(), "") << run.describe();
  EXPECT_EQ(count_lines_matching(run.err(), "(out|err) [0-9]+"), 0) << run.describe();
  for (int r = 0; r < np; ++r) {
    const std::string rank = std::to_string(r);
    EXPECT_EQ(read_text(dir.path() + "/out." + f.host(job->host_of(r)) + "." + rank),
              "out " + rank + "\n");
    EXPECT_EQ(read_text(dir.path() + "/err." + rank), "err " + rank + "\n");
  }
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// A later part's own hosts take its ranks there, whatever the job's hosts
// are; the remote shell reaches them as any other host.
TEST_P(JobAcrossHosts, APartsOwnHostsTakeItsRanks) {
  Fabric& f = *fabric_;
  if (f.launcher() == "slurm") GTEST_SKIP() << "a part's hosts are reached by the remote shell";
  const int np = f.np();
  const std::string last = f.host(f.hosts() - 1);
  JobDir dir;
  const std::string report = dir.file("report.json");
  const auto job = f.start({"--report", report, "true", ":", "-n", "2", "-hosts", last, "-env",
                            "PART", "two", "sh", "-c", "echo \"$PART $ZAVARE_RANK\""});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()), (std::vector<std::string>{
                                         "two " + std::to_string(np),
                                         "two " + std::to_string(np + 1)}));
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object()) << run.describe();
  EXPECT_EQ(doc["np"], np + 2);
  EXPECT_EQ(doc["ranks"][np]["host"], last);
  EXPECT_EQ(doc["ranks"][np + 1]["host"], last);
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// The agent tells of its rank's end at once, with the pid the rank has on
// its own host.
TEST_P(JobEndAcrossHosts, RankKilledOnARemoteHostIsNamedWithItsHostAndRealPid) {
  Fabric& f = *fabric_;
  JobDir dir;
  const auto job = start_ready(dir, {"--rank-timeout", "20"}, "sleep");
  LauncherRun& run = job->run();
  ASSERT_FALSE(HasFailure());
  const int victim = f.np() - 1;
  const std::string pid = dir.record("rank." + std::to_string(victim))["pid"];
  const std::string line = "zavare_run: rank " + std::to_string(victim) + " (host " + f.host(job->host_of(victim)) +
                           ", pid " + pid + ") was killed by signal 9 (Killed) before finalizing";
  const Clock::time_point struck = Clock::now();
  ASSERT_EQ(kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
  EXPECT_TRUE(run.wait_err(line + "\n", kJobMs)) << run.describe();
  EXPECT_LT(seconds_between(struck, Clock::now()), 1.0) << run.describe();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 128 + SIGKILL) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), line), 1) << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

TEST_P(JobAcrossHosts, KillingAnAgentEndsTheJobNamingItsHost) {
  Fabric& f = *fabric_;
  JobDir dir;
  const auto job = start_ready(dir, {"--rank-timeout", "20"}, "sleep");
  LauncherRun& run = job->run();
  ASSERT_FALSE(HasFailure());
  const int k = f.hosts() / 2;
  const pid_t agent = f.agent_on(k);
  ASSERT_GT(agent, 0) << "no zavare_agent on " << f.host(k);
  ASSERT_EQ(kill(agent, SIGKILL), 0);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: zavare_agent on " + f.host(k) + " closed the connection"), 1)
      << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

TEST_P(JobEndAcrossHosts, AbortCodeBecomesTheExitStatus) {
  Fabric& f = *fabric_;
  JobDir dir;
  const std::string victim = std::to_string(f.np() - 1);
  const auto job = f.start({rank_program(), dir.path(), "abort", victim, "42"});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 42) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank " + victim + " aborted the job with code 42"), 1)
      << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// No parent-death signal reaches another host: the agents there must notice
// the launcher's end and take their ranks along within the time limit,
// ranks that ignore SIGTERM too.
TEST_P(JobAcrossHosts, KillingTheLauncherLeavesNothingOnAnyHost) {
  Fabric& f = *fabric_;
  // Long enough for every rank to start on a slow build (256 sanitized
  // ranks on two CPUs); the agents notice the launcher's end within it.
  const int limit_s = 15 + f.login_s();
  JobDir dir;
  const auto job = start_ready(dir, {"--rank-timeout", std::to_string(limit_s)}, "stubborn");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(f.one_connection_per_host(*job));
  // So that "nothing left" below says something.
  for (int k = 0; k < f.hosts(); ++k) EXPECT_NE(f.agent_on(k), 0) << f.host(k);
  const pid_t launcher = job->launcher_pid();
  ASSERT_GT(launcher, 0) << job->run().describe();
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  ASSERT_TRUE(job->run().finish(kJobMs)) << job->run().describe();
  EXPECT_TRUE(f.all_empty_after((limit_s + 2) * 1000));
}

// Once a rank said hello the launcher waits for the others only until just
// before the ranks would give up themselves, and names the missing one with
// its host. Two ranks a host: an agent busy starting many ranks holds up
// the first hello by more than the launcher's margin.
TEST_P(JobEndAcrossHosts, AStalledStartUpNamesTheRankWithoutHello) {
  constexpr int kLimitS = 3;
  constexpr int kPerHost = 2;
  Fabric& f = *fabric_;
  JobDir dir;
  const int np = f.np(kPerHost);
  const std::string victim = std::to_string(np - 1);
  const std::string script = "if [ \"$ZAVARE_RANK\" = " + victim + " ]; then sleep 30; fi; exec " + rank_program() +
                             " " + dir.path() + " ok";
  const auto job = f.start({"--rank-timeout", std::to_string(kLimitS), "sh", "-c", script}, kPerHost);
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  const std::string line =
      regex_quoted("zavare_run: start-up stalled: 1 of " + std::to_string(np) + " ranks did not connect within ") +
      "[0-9.]+" + regex_quoted(" s of the first: rank " + victim + " (host " + f.host(job->host_of(np - 1)) + ", pid ") +
      "[0-9]+" +
      regex_quoted(", still running); raise --rank-timeout (now " + std::to_string(kLimitS) +
                   " s) if they need longer to start");
  EXPECT_EQ(count_lines_matching(run.err(), line), 1) << line << "\n" << run.describe();
  EXPECT_EQ(run.err().find("Connection timed out"), std::string::npos)
      << "the launcher must speak before the ranks give up\n" << run.describe();
  EXPECT_LT(run.seconds(), kLimitS + (kSanitizedBuild ? 12.0 : 7.0));
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

class OpenMpiAcrossHosts : public JobAcrossHosts {
 protected:
  void SetUp() override {
    JobAcrossHosts::SetUp();
    ASSERT_TRUE(mpi_programs_built(MpiFlavour::kOpenMpi));
  }

  // Open MPI's transports kept to the hosts' network, then the program.
  std::unique_ptr<FabricJob> start_mpi(const std::vector<std::string>& program, int per_host = 0) {
    std::vector<std::string> args = openmpi_options(fabric_->subnet());
    args.insert(args.end(), program.begin(), program.end());
    return fabric_->start(args, per_host);
  }
};

// One rank and one slot a host: every slot is taken, so a spawn's
// processes go round the hosts, and most land on another host than their
// parent's. They talk to it across the hosts' network, end with the job,
// and leave nothing; a crash among them ends the job naming its spawn and
// host.
TEST_P(OpenMpiAcrossHosts, SpawnedProcessesGoRoundTheHostsAndLeaveNothing) {
  ASSERT_TRUE(mpi4py_installed());
  Fabric& f = *fabric_;
  const int n = f.np(1);
  for (const MpiProgramCase& c : openmpi_spawn_cases(n)) {
    SCOPED_TRACE(c.program.back().substr(0, 40));
    const auto job = start_mpi(c.program, 1);
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    const std::vector<std::string> lines = sorted_lines(run.out());
    EXPECT_EQ(without_universe(lines), c.lines) << run.describe();
    if (c.program.size() > 1 && c.program[1] == "spawn") {
      EXPECT_NE(std::find(lines.begin(), lines.end(), universe_line(n)), lines.end()) << run.describe();
    }
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
  }
  const auto crash = start_mpi({mpi_program("spawn", MpiFlavour::kOpenMpi), "crash", "2"}, 1);
  LauncherRun& ended = crash->run();
  ASSERT_TRUE(ended.finish(kJobMs)) << ended.describe();
  EXPECT_EQ(ended.exit_code(), 139) << ended.describe();
  EXPECT_NE(ended.err().find(" of spawn 1 (host "), std::string::npos) << ended.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

TEST_P(OpenMpiAcrossHosts, ProgramsTalkAcrossHostsAndLeaveNothing) {
  Fabric& f = *fabric_;
  const int n = f.np();
  const std::string sum = std::to_string(n * (n - 1) / 2);
  const struct {
    std::vector<std::string> program;
    std::vector<std::string> lines;
  } cases[] = {
      {{mpi_program("hello", MpiFlavour::kOpenMpi)}, every_rank(n, "hello from rank ", " of " + std::to_string(n))},
      {{mpi_program("ring", MpiFlavour::kOpenMpi)}, {"ring of " + std::to_string(n) + ": token " + sum}},
      {{mpi_program("allreduce", MpiFlavour::kOpenMpi)}, every_rank(n, "rank ", ": sum " + sum)},
      {{debian_python(), "-c", "from mpi4py import MPI; print(MPI.COMM_WORLD.rank)"}, every_rank(n, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.back());
    const auto job = start_mpi(c.program);
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), c.lines) << run.describe();
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
  }
}

// Names and ports between the first rank and the last, on different
// hosts: the names live with zavare_run, and accept, connect and join
// complete their PMIx connect across the hosts' servers. Join's socket
// goes over the hosts' network.
TEST_P(OpenMpiAcrossHosts, RanksOnDifferentHostsPublishConnectAndJoin) {
  ASSERT_TRUE(mpi4py_installed());
  Fabric& f = *fabric_;
  const int n = f.np();
  for (const MpiProgramCase& c : openmpi_names_and_ports_cases(n)) {
    SCOPED_TRACE(c.program.back().substr(0, 40));
    const auto job = start_mpi(c.program);
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_NE(job->host_of(0), job->host_of(n - 1));
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), c.lines) << run.describe();
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
  }  // A plain PMIx client, one rank a host: rank 1 waits on another host
  // for what rank 0 publishes, and the first and the last connect alone.
  const auto job = f.start({"--mpi", "pmix", pmix_names_rank()}, 1);
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_NE(job->host_of(0), job->host_of(1));
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()), pmix_names_lines(f.np(1))) << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
  // The last rank leaves instead of connecting: the connect that waits
  // for its host at zavare_run ends with the job.
  const auto dies = f.start({"--mpi", "pmix", pmix_names_rank(), "dies"}, 1);
  LauncherRun& ended = dies->run();
  ASSERT_TRUE(ended.finish(kJobMs)) << ended.describe();
  EXPECT_EQ(ended.exit_code(), 3) << ended.describe();
  EXPECT_NE(ended.err().find("zavare_run: rank " + std::to_string(f.np(1) - 1) + " (host "), std::string::npos)
      << ended.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
  // The last rank finalizes and leaves in order instead: the connect that
  // named it fails for the others, who go on to their own end.
  const auto leaves = f.start({"--mpi", "pmix", pmix_names_rank(), "leaves"}, 1);
  LauncherRun& left = leaves->run();
  ASSERT_TRUE(left.finish(kJobMs)) << left.describe();
  EXPECT_EQ(left.exit_code(), 0) << left.describe();
  std::string lines;
  for (int r = 0; r + 1 < f.np(1); ++r) {
    lines += "rank " + std::to_string(r) + ": connect without the last rank: UNREACHABLE\n";
  }
  EXPECT_EQ(sorted_lines(left.out()), sorted_lines(lines)) << left.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// What a rank on another host registers for removal with its PMIx server
// (tests/pmix_cleanup_rank.c) is gone after the job, whether the rank
// finalized or was killed, or zavare_run itself was killed outright (its
// agents then end their hosts' parts): each host's server removes it as it
// ends.
TEST_P(OpenMpiAcrossHosts, WhatRanksOnEveryHostRegisteredForRemovalIsGone) {
  Fabric& f = *fabric_;
  const std::string rank = std::string(ZAVARE_BIN_DIR) + "/tests/pmix_cleanup_rank";
  for (const std::string how : {"exit", "signal", "wait"}) {
    // Under Slurm, a launcher killed outright has its step's tasks, the
    // agents among them, killed too: what the PMIx library kept for them
    // goes with it (see the man page's FILES).
    if (how == "wait" && f.launcher() != "rsh") continue;
    SCOPED_TRACE(how);
    JobDir dir;
    const auto job = f.start({"--mpi", "pmix", rank, dir.path(), how}, 1);
    LauncherRun& run = job->run();
    const auto all_registered = [&] { return count_lines_with(run.out(), ": registered: SUCCESS") == f.np(1); };
    if (how == "wait") {
      ASSERT_TRUE(run.wait_until(all_registered, kJobMs)) << run.describe();
      ASSERT_EQ(kill(job->launcher_pid(), SIGKILL), 0);
    }
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_NE(job->host_of(0), job->host_of(f.np(1) - 1));
    if (how != "wait") {
      EXPECT_EQ(run.exit_code(), how == "exit" ? 0 : 137) << run.describe();
    }
    EXPECT_TRUE(all_registered()) << run.describe();
    // The agents notice their launcher is gone, a bounded while later.
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
    for (int r = 0; r < f.np(1); ++r) {
      EXPECT_FALSE(dir.exists("file-" + std::to_string(r))) << r;
      EXPECT_FALSE(dir.exists("tree-" + std::to_string(r))) << r;
    }
  }
}

// Each host's server reads the host's topology once and hands it to its
// ranks: Open MPI's read none of their own under /sys, where one that
// discovers the topology itself opens hundreds of files.
TEST_P(OpenMpiAcrossHosts, RanksTakeTheirHostsTopologyFromTheServer) {
  ASSERT_TRUE(strace_installed());
  Fabric& f = *fabric_;
  const int n = f.np();
  JobDir dir;
  const auto job = start_mpi(recording_opens(dir.path(), {mpi_program("hello", MpiFlavour::kOpenMpi)}));
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()), every_rank(n, "hello from rank ", " of " + std::to_string(n))) << run.describe();
  for (int r = 0; r < n; ++r) {
    const int opens = opens_under(dir.path(), r, "/sys/");
    EXPECT_GE(opens, 0) << "nothing recorded for rank " << r;
    EXPECT_LE(opens, kRankOwnSysOpens) << "rank " << r << " on " << f.host(job->host_of(r));
  }
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// The last rank is on the last host, never the launcher's.
TEST_P(OpenMpiAcrossHosts, AbortOnARemoteHostEndsTheJobWithItsCode) {
  Fabric& f = *fabric_;
  const std::string victim = std::to_string(f.np() - 1);
  const auto job = start_mpi({mpi_program("abort", MpiFlavour::kOpenMpi), victim, "6"});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 6) << run.describe();
  EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank " + victim + " aborted the job with code 6"), 1)
      << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

TEST_P(OpenMpiAcrossHosts, AnEarlyExitOnARemoteHostIsNamedWithItsHost) {
  Fabric& f = *fabric_;
  const int victim = f.np() - 1;
  const auto job = start_mpi({mpi_program("early_exit", MpiFlavour::kOpenMpi), std::to_string(victim), "3"});
  LauncherRun& run = job->run();
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 3) << run.describe();
  const std::string line =
      regex_quoted("zavare_run: rank " + std::to_string(victim) + " (host " + f.host(job->host_of(victim)) +
                   ", pid ") +
      "[0-9]+" + regex_quoted(") exited with status 3 before finalizing") + ".*";
  EXPECT_EQ(count_lines_matching(run.err(), line), 1) << line << "\n" << run.describe();
  EXPECT_TRUE(f.all_empty_after(kGoneMs));
}

// Open MPI's own words reach the user from a remote host, whether they end
// the job (the last rank's send to a rank that does not exist) or it runs
// on (every rank's warning of an interface that does not exist).
TEST_P(OpenMpiAcrossHosts, TheLibrarysOwnMessagesReachTheUser) {
  Fabric& f = *fabric_;
  const int n = f.np();
  {
    const auto job = start_mpi({mpi_program("bad_rank", MpiFlavour::kOpenMpi)});
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 6) << run.describe();
    for (const char* words : kOpenMpiBadRankWords) {
      EXPECT_NE(run.err().find(words), std::string::npos) << words << "\n" << run.describe();
    }
    EXPECT_EQ(count_lines_equal(run.err(), "zavare_run: rank " + std::to_string(n - 1) + " aborted the job with code 6"),
              1)
        << run.describe();
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
  }
  {
    std::vector<std::string> args = openmpi_options_with_a_missing_interface(f.subnet());
    args.push_back(mpi_program("hello", MpiFlavour::kOpenMpi));
    const auto job = f.start(args);
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), every_rank(n, "hello from rank ", " of " + std::to_string(n))) << run.describe();
    EXPECT_EQ(count_lines_equal(run.err(), kOpenMpiMissingInterfaceWarning), n) << run.describe();
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
  }
}

// However an Open MPI job ends -- a rank on a remote host crashing, or
// Ctrl-C at the launcher -- no process and no file of it is left on any
// host: not its shared-memory segments, not the PMIx servers' files.
TEST_P(OpenMpiAcrossHosts, ACrashOrCtrlCLeavesNoFileBehind) {
  Fabric& f = *fabric_;
  const int n = f.np();
  const int last = f.hosts() - 1;
  for (const int sig : {SIGSEGV, SIGINT}) {
    SCOPED_TRACE(sig == SIGSEGV ? "a rank crashes" : "Ctrl-C");
    const auto job = start_mpi({mpi_program("hang", MpiFlavour::kOpenMpi)});
    LauncherRun& run = job->run();
    ASSERT_TRUE(run.wait_until([&] { return count_lines_with(run.out(), " ready") == n; }, kJobMs))
        << run.describe();
    if (sig == SIGSEGV) {
      pid_t victim = 0;
      for (const ProcStat& p : f.processes(last)) {
        if (p.comm == "hang") victim = p.pid;
      }
      ASSERT_GT(victim, 0) << "no rank found on " << f.host(last);
      ASSERT_EQ(kill(victim, SIGSEGV), 0);
    } else {
      ASSERT_EQ(kill(job->launcher_pid(), SIGINT), 0);
    }
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 128 + sig) << run.describe();
    EXPECT_TRUE(f.all_empty_after(kGoneMs));
  }
}

const auto kName = [](const auto& info) { return info.param.name; };

#if defined(ZAVARE_OMPI_FABRICS)
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JobAcrossHosts);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JobEndAcrossHosts);
#if defined(ZAVARE_SLURM_FABRIC)
INSTANTIATE_TEST_SUITE_P(Fabrics, OpenMpiAcrossHosts, ::testing::Values(slurm_fabric()), kName);
#else
// Loopback: two host names for this one machine, each with an agent,
// whose ranks must not meet in their shared-memory files.
INSTANTIATE_TEST_SUITE_P(Fabrics, OpenMpiAcrossHosts,
                         ::testing::Values(loopback_fabric(2, 2), netns_fabric(2, 2), netns_fabric(4, 2)), kName);
#endif
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpenMpiAcrossHosts);
#if defined(ZAVARE_SLURM_FABRIC)
INSTANTIATE_TEST_SUITE_P(Fabrics, JobAcrossHosts, ::testing::Values(slurm_fabric()), kName);
INSTANTIATE_TEST_SUITE_P(Fabrics, JobEndAcrossHosts, ::testing::Values(slurm_fabric()), kName);
#else
INSTANTIATE_TEST_SUITE_P(Fabrics, JobAcrossHosts,
                         ::testing::Values(loopback_fabric(2, 2), netns_fabric(4, 16), netns_fabric(8, 32),
                                           sshd_fabric(2, 2)),
                         kName);
INSTANTIATE_TEST_SUITE_P(Fabrics, JobEndAcrossHosts,
                         ::testing::Values(loopback_fabric(2, 2), netns_fabric(4, 16), netns_fabric(8, 32)), kName);
#endif
#endif

}  // namespace
}  // namespace zt
