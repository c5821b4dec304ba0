// Jobs whose ranks run on other hosts, each host served by one agent that
// the stand-in remote shell starts on this machine; host names that are
// not this host's make them other hosts. Also the job-wide rules that do
// not depend on where ranks run: programs without the client, standard
// input, the start-up deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "link_frames.hpp"
#include "netns_hosts.hpp"
#include "proc_stat.hpp"
#include "report_reader.hpp"
#include "sanitized_build.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;
const char* const kTwoHosts = "fakehost1:2,fakehost2:2";

void expect_gone_soon(const JobDir& dir) {
  const auto left = wait_gone(dir.processes(), 10000);
  EXPECT_TRUE(left.empty()) << "left behind: " << describe(left);
}

// The pids of the agents a launcher started for `host`: descendants of it
// (the stand-in remote shell runs them here) whose command line names it.
std::vector<pid_t> agents_for(pid_t launcher, const std::string& host) {
  std::vector<pid_t> out;
  for (pid_t pid : descendants_running(launcher, bin("launcher/zavare_agent"))) {
    std::istringstream words(command_line(pid));
    bool named = false;
    for (std::string w; words >> w;) named = named || w == host;
    if (named) out.push_back(pid);
  }
  return out;
}

// An --agent that tells the test what the launcher handed it: its command
// line in DIR/agent-args.HOST and the job's secret in DIR/secret.HOST.
// With `real`, it then becomes the real agent, its input passed on.
std::string recording_agent(const JobDir& dir, bool real) {
  const std::string path = dir.file("agent.sh");
  std::string script = "#!/bin/sh\n"
                       "host=$4\n"
                       "read -r secret\n"
                       "printf '%s\\n' \"$*\" > " + dir.path() + "/agent-args.$host\n"
                       "printf '%s' \"$secret\" > " + dir.path() + "/secret.$host\n";
  if (real) {
    script += "{ printf '%s\\n' \"$secret\"; exec cat; } | exec " + bin("launcher/zavare_agent") + " \"$@\"\n";
  } else {
    script += "exec cat > /dev/null\n";
  }
  EXPECT_TRUE(write_text(path, script, 0755)) << "cannot write " << path;
  return path;
}

// A connection to the launcher's door for agents, as "ADDR:PORT" says.
int connect_to(const std::string& where) {
  const size_t colon = where.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(where.c_str() + colon + 1)));
  inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_hello(int fd, const std::string& version, const std::string& secret,
                const std::string& host) {
  zr::AgentHello hello;
  hello.software_version = version;
  hello.secret.assign(secret.begin(), secret.end());
  hello.host = host;
  const std::vector<uint8_t> bytes = zr::encode(hello);
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// "--connect ADDR:PORT" from what the recording agent wrote.
std::string connect_address(const JobDir& dir, const std::string& host) {
  std::string args;
  read_text(dir.file("agent-args." + host), &args);
  std::istringstream in(args);
  for (std::string word; in >> word;) {
    if (word == "--connect" && in >> word) return word;
  }
  return "";
}

TEST(Agents, ServeTheirHostsRanksWithTheJobsSettings) {
  JobDir dir;
  const std::string work = dir.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  const std::string log = dir.file("rsh.log");
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", "4", "--hosts", kTwoHosts, "--rsh", fake_rsh("--log " + log), "-x",
                   "RANK_NOTE=passed on", "--wdir", work, "--tag-output", "--report", report,
                   rank_program(), dir.path(), "ok"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(read_text(log)), (std::vector<std::string>{"fakehost1", "fakehost2"}))
      << "one remote shell per host";
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE("rank " + std::to_string(r));
    const std::string rank = std::to_string(r);
    EXPECT_EQ(count_lines_equal(run.out(), rank + ": rank " + rank + " of 4 ok"), 1) << run.describe();
    Record rec = dir.record("rank." + rank);
    EXPECT_EQ(rec["RANK_NOTE"], "passed on");
    EXPECT_EQ(rec["cwd"], work);
    EXPECT_EQ(rec["SMP_ID"], std::to_string(r % 2));
    // Ranks of a host share its agent's listener; the other host has its own.
    Record mate = dir.record("rank." + std::to_string(r ^ 1));
    Record other = dir.record("rank." + std::to_string((r + 2) % 4));
    EXPECT_EQ(rec["ZAVARE_PORT"], mate["ZAVARE_PORT"]);
    EXPECT_NE(rec["ZAVARE_PORT"], other["ZAVARE_PORT"]);
    // The report names the rank's own process, not a remote shell's.
    EXPECT_EQ(doc["ranks"][r]["pid"].dump(), rec["pid"]);
    EXPECT_EQ(doc["ranks"][r]["host"], r < 2 ? "fakehost1" : "fakehost2");
  }
  expect_gone_soon(dir);
}

// The stand-in remote shell starts the agent from an empty environment, as
// sshd does: what the ranks see beyond their own variables came in LAUNCH.
TEST(Agents, RanksOnOtherHostsGetTheLaunchersEnvironmentAsChosen) {
  const std::string show =
      "echo \"omp=${OMP_NUM_THREADS-unset} other=${ZT_OTHER-unset} "
      "host=${HOSTNAME-unset} pmix=${PMIX_SERVER_URI-unset} x=${ZT_X-unset} "
      "tv=${USE_TOTALVIEW-unset}\"";
  RunSetup setup;
  // Without --debugger-tables the switch is off on every host, whatever
  // the launcher's environment holds.
  setup.extra_env = {"OMP_NUM_THREADS=3", "ZT_OTHER=o", "HOSTNAME=launcherhost", "PMIX_SERVER_URI=elsewhere",
                     "USE_TOTALVIEW=1"};
  struct Case {
    std::vector<std::string> choice;
    const char* seen;
  };
  const Case cases[] = {
      {{}, "omp=3 other=o host=unset pmix=unset x=unset tv=unset"},
      {{"-genvall", "-x", "ZT_X=1"}, "omp=3 other=o host=unset pmix=unset x=1 tv=unset"},
      {{"--env", "none"}, "omp=unset other=unset host=unset pmix=unset x=unset tv=unset"},
      {{"-genvnone", "-genv", "ZT_X", "2"}, "omp=unset other=unset host=unset pmix=unset x=2 tv=unset"},
      {{"--env", "OMP_NUM_THREADS,HOSTNAME,ZT_UNSET"},
       "omp=3 other=unset host=launcherhost pmix=unset x=unset tv=unset"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-n", "2", "--hosts", "fakehost1,fakehost2", "--rsh",
                                     fake_rsh()};
    args.insert(args.end(), c.choice.begin(), c.choice.end());
    args.insert(args.end(), {"sh", "-c", show});
    LauncherRun run(args, setup);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(count_lines_equal(run.out(), c.seen), 2) << run.describe();
  }
}

// Where a program is missing matters when hosts differ: the message names
// the host, and the status is the shell's 127.
TEST(Agents, AProgramMissingOnAnotherHostIsNamedWithTheHost) {
  JobDir dir;
  const std::string missing = dir.file("no-such-program");
  LauncherRun run({"-n", "2", "--hosts", "fakehost1", "--rsh", fake_rsh(), missing});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 127) << run.describe();
  EXPECT_GE(count_lines_equal(run.err(), "zavare_run: cannot run '" + missing +
                                             "' on fakehost1: No such file or directory"),
            1)
      << run.describe();
}

// Output as mpirun users ask for it: tagged with rank and host and stamped
// with the time, or in files of each rank's own, shown as well or not.
TEST(Agents, OutputTaggedWithTheHostStampedOrInFilesPerRank) {
  const std::string say = "echo out $ZAVARE_RANK; echo err $ZAVARE_RANK >&2";
  {
    LauncherRun run({"-n", "2", "--hosts", "fakehost1,fakehost2", "--rsh", fake_rsh(),
                     "--tag-output=host", "--timestamp-output", "sh", "-c", say});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    const std::vector<std::string> lines = lines_in(run.out());
    ASSERT_EQ(lines.size(), 2u) << run.describe();
    for (const std::string& line : lines) {
      int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, rank = -1,
          host = -1, again = -1;
      char z = 0;
      ASSERT_EQ(sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c %d@fakehost%d: out %d", &year,
                       &month, &day, &hour, &minute, &second, &ms, &z, &rank, &host, &again),
                11)
          << line;
      EXPECT_EQ(z, 'Z') << line;
      EXPECT_EQ(host, rank + 1) << line;
      EXPECT_EQ(again, rank) << line;
    }
    EXPECT_NE(run.err().find("@fakehost2: err 1\n"), std::string::npos) << run.describe();
  }
  // The files on the agents' hosts, with the output shown or not as
  // LAUNCH tells them.
  for (const char* word : {"--output-filename", "--output-files-only"}) {
    SCOPED_TRACE(word);
    JobDir dir;
    LauncherRun run({"-n", "2", "--hosts", "fakehost1,fakehost2", "--rsh", fake_rsh(), word,
                     dir.file("out"), "sh", "-c", say});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    const bool shown = std::string(word) == "--output-filename";
    EXPECT_EQ(sorted_lines(run.out()),
              shown ? every_rank(2, "out ") : std::vector<std::string>{}) << run.describe();
    EXPECT_EQ(sorted_lines(run.err()),
              shown ? every_rank(2, "err ") : std::vector<std::string>{}) << run.describe();
    for (int r = 0; r < 2; ++r) {
      const std::string base = dir.file("out/1/rank." + std::to_string(r) + "/");
      EXPECT_EQ(read_text(base + "stdout"), "out " + std::to_string(r) + "\n");
      EXPECT_EQ(read_text(base + "stderr"), "err " + std::to_string(r) + "\n");
    }
  }
}

// Hosts out of terminals after one (their agents run under a stand-in for
// posix_openpt, the remote shell starting them in a fresh environment):
// each says so once, an agent's word naming its host, and the rest of its
// ranks write to pipes.
TEST(Agents, EachHostOutOfTerminalsSaysSoOnceAndGivesTheRestPipes) {
  if (kSanitizedBuild) GTEST_SKIP() << "a preloaded library would come before the sanitizer's";
  JobDir dir;
  std::string script = "#!/bin/sh\nexec env";
  for (const std::string& e : ptys_limited_env(1)) script += " '" + e + "'";
  script += " " + bin("launcher/zavare_agent") + " \"$@\"\n";
  const std::string agent = dir.file("agent.sh");
  ASSERT_TRUE(write_text(agent, script, 0755));
  LauncherRun run({"-n", "4", "--hosts", kTwoHosts, "--rsh", fake_rsh(), "--agent", agent, "sh",
                   "-c", "[ -t 1 ] && echo $ZAVARE_RANK terminal || echo $ZAVARE_RANK pipe"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(sorted_lines(run.out()),
            (std::vector<std::string>{"0 terminal", "1 pipe", "2 terminal", "3 pipe"}))
      << run.describe();
  const std::string tail =
      "'s output (posix_openpt: No space left on device); the rest of this host's ranks write "
      "to pipes";
  EXPECT_EQ(sorted_lines(run.err()),
            (std::vector<std::string>{
                "zavare_run: fakehost1: no pseudo-terminal to be had for rank 1" + tail,
                "zavare_run: fakehost2: no pseudo-terminal to be had for rank 3" + tail}))
      << run.describe();
}

// Lines written in pieces, heavily, by ranks on two hosts at once come out
// whole, labelled and complete, each rank's in its order.
TEST(Agents, HeavyOutputComesOutLineWholeAndLabelled) {
  constexpr int kLines = 5000;
  const std::string script = "i=0; while [ $i -lt " + std::to_string(kLines) +
                             " ]; do printf 'rank %s ' $ZAVARE_RANK; printf 'line %d ' $i; "
                             "printf 'end\\n'; i=$((i+1)); done";
  LauncherRun run({"-n", "4", "--hosts", kTwoHosts, "--rsh", fake_rsh(), "--tag-output", "sh", "-c", script});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  std::vector<int> next(4, 0);
  for (const std::string& line : lines_in(run.out())) {
    int tag = -1, rank = -1, i = -1;
    char end[8] = "";
    ASSERT_EQ(sscanf(line.c_str(), "%d: rank %d line %d %7s", &tag, &rank, &i, end), 4) << "torn: " << line;
    ASSERT_TRUE(tag == rank && rank >= 0 && rank < 4 && std::string(end) == "end") << line;
    ASSERT_EQ(i, next[static_cast<size_t>(rank)]++) << "lost or out of order: " << line;
  }
  EXPECT_EQ(next, std::vector<int>(4, kLines));
}

[[maybe_unused]] long rss_kib(pid_t pid) {
  std::string status;
  if (!read_text("/proc/" + std::to_string(pid) + "/status", &status)) return -1;
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// While nobody reads the launcher's output, a remote rank that writes a lot
// waits in its writes: neither the launcher nor the agent takes it all in.
TEST(Agents, OutputNobodyReadsHoldsUpTheRankNotTheirMemory) {
  constexpr long kBytes = 64L << 20;
  LauncherRun run({"-n", "1", "--hosts", "fakehost1", "--rsh", fake_rsh(), "sh", "-c",
                   "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x | fold -w 99"});
  // Not a byte read until the pipes on the way are full.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<pid_t> agents = agents_for(run.pid(), "fakehost1");
  ASSERT_EQ(agents.size(), 1u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory (of the PMIx library's too) alone is larger
  // than the bound: the plain build checks memory, this one only that
  // nothing is lost.
#else
  EXPECT_LT(rss_kib(run.pid()), 32 * 1024);
  EXPECT_LT(rss_kib(agents[0]), 32 * 1024);
#endif
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  // fold ends every full line; the last, unfinished one comes out as it is.
  EXPECT_EQ(static_cast<long>(run.out().size()), kBytes + (kBytes - 1) / 99);
}

// A remote rank that reads its input late holds up the reading of the
// launcher's input: the rest waits in the writer, not in the agent, and not
// a byte is lost.
TEST(Agents, InputARankReadsLateWaitsInTheWriterNotTheAgent) {
  constexpr long kBytes = 64L << 20;
  RunSetup setup;
  setup.prefix = {"sh", "-c", "head -c " + std::to_string(kBytes) + " /dev/zero | \"$@\"", "sh"};
  LauncherRun run({"-n", "1", "--hosts", "fakehost1", "--rsh", fake_rsh(), "sh", "-c",
                   "sleep 3; wc -c"},
                  setup);
  std::vector<pid_t> agents;
  ASSERT_TRUE(run.wait_until([&] { return (agents = agents_for(run.pid(), "fakehost1")).size() == 1; },
                             kJobMs))
      << run.describe();
  // Time for the input to come up against the rank that is not reading.
  run.pump(1500);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(rss_kib(agents[0]), 32 * 1024);
#endif
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_EQ(run.out(), std::to_string(kBytes) + "\n") << run.describe();
}

// A program that never uses the client succeeds when it exits 0, wherever
// it runs.
TEST(Agents, ProgramsWithoutTheClientSucceed) {
  const std::vector<std::vector<std::string>> cases = {
      {"-np", "3", "hostname"},
      {"-n", "4", "--hosts", kTwoHosts, "--rsh", fake_rsh(), "hostname"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    LauncherRun run(args);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(lines_in(run.out()).size(), static_cast<size_t>(std::stoi(args[1]))) << run.describe();
  }
}

// The job's limit on address blocks holds for its ranks on every host.
TEST(Agents, TheAddressLengthLimitHoldsOnEveryHost) {
  const std::vector<std::vector<std::string>> places = {{}, {"--hosts", "fakehost1", "--rsh", fake_rsh()}};
  for (const auto& where : places) {
    SCOPED_TRACE(::testing::PrintToString(where));
    std::vector<std::string> args = {"-n", "2", "--max-addrlen", "0"};
    args.insert(args.end(), where.begin(), where.end());
    args.push_back(bin("examples/ring"));
    LauncherRun run(args);
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 1) << run.describe();
    EXPECT_NE(run.err().find("address length 12 above the limit 0"), std::string::npos)
        << run.describe();
  }
}

TEST(Agents, StandardInputReachesTheRanksItIsFor) {
  struct Case {
    std::vector<std::string> args;
    int copies;  // of the input in the output
  };
  const std::vector<Case> cases = {
      {{"-n", "2", "cat"}, 1},
      {{"-n", "2", "--hosts", "fakehost1,fakehost2", "--rsh", fake_rsh(), "cat"}, 1},
      {{"-n", "3", "--stdin", "2", "--hosts", "fakehost1:2,fakehost2", "--rsh", fake_rsh(), "cat"}, 1},
      {{"-n", "4", "--stdin", "all", "--hosts", kTwoHosts, "--rsh", fake_rsh(), "cat"}, 4},
      {{"-n", "2", "--stdin", "none", "cat"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunSetup setup;
    setup.stdin_pipe = true;
    LauncherRun run(c.args, setup);
    ASSERT_TRUE(run.write_stdin("hi\nthere\n"));
    run.close_stdin();
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(count_lines_equal(run.out(), "hi"), c.copies) << run.describe();
    EXPECT_EQ(count_lines_equal(run.out(), "there"), c.copies) << run.describe();
  }
}

// Once a rank said hello the launcher waits for the others only until just
// before the ranks would give up themselves, and names the missing ones
// (job_across_hosts_test.cpp: the same across hosts).
TEST(Agents, AStalledStartUpOnThisHostNamesTheRankWithoutHello) {
  JobDir dir;
  const std::string script = "if [ \"$ZAVARE_RANK\" = 1 ]; then sleep 30; fi; exec " + rank_program() + " " +
                             dir.path() + " ok";
  LauncherRun run({"-n", "4", "--rank-timeout", "3", "sh", "-c", script});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: start-up stalled: 1 of 4 ranks did not connect within "), std::string::npos)
      << run.describe();
  EXPECT_NE(run.err().find("rank 1 (host "), std::string::npos) << run.describe();
  EXPECT_NE(run.err().find(", still running); raise --rank-timeout (now 3 s) if they need longer to start\n"),
            std::string::npos)
      << run.describe();
  EXPECT_EQ(run.err().find("Connection timed out"), std::string::npos)
      << "the launcher must speak before the ranks give up\n" << run.describe();
  EXPECT_LT(run.seconds(), 10.0);
  expect_gone_soon(dir);
}

TEST(Agents, WithoutAnyHelloThereIsNoStartUpDeadline) {
  LauncherRun run({"-n", "2", "--rank-timeout", "1", "sleep", "2.5"});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_GE(run.seconds(), 2.5);
}

// Only the job's own agents get in, each once; whoever else connects is
// named and dropped, and the job goes on.
TEST(Agents, ConnectionsThatDoNotProveThemselvesAreRefused) {
  JobDir dir;
  LauncherRun run({"-n", "4", "--rank-timeout", "2", "--hosts", kTwoHosts, "--rsh", fake_rsh(), "--agent",
                   recording_agent(dir, true), rank_program(), dir.path(), "hold"});
  ASSERT_TRUE(run.wait_until([&] { return dir.count("ready", 4) == 4; }, kJobMs)) << run.describe();
  const std::string door = connect_address(dir, "fakehost1");
  ASSERT_FALSE(door.empty());
  std::string secret;
  ASSERT_TRUE(read_text(dir.file("secret.fakehost1"), &secret));
  EXPECT_EQ(secret.size(), 32u) << "128 bits as hex";

  const int silent = connect_to(door);
  const int wrong = connect_to(door);
  const int again = connect_to(door);
  ASSERT_GE(silent, 0);
  ASSERT_GE(wrong, 0);
  ASSERT_GE(again, 0);
  std::string flipped = secret;
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  send_hello(wrong, ZAVARE_VERSION, flipped, "fakehost1");
  send_hello(again, ZAVARE_VERSION, secret, "fakehost1");
  for (const char* why : {": wrong secret\n", ": the agent for host fakehost1 is connected already\n",
                          ": did not prove itself within 2 s\n"}) {
    EXPECT_TRUE(run.wait_err(why, 10000)) << why << "\n" << run.describe();
  }
  EXPECT_NE(run.err().find("zavare_run: rejected connection from "), std::string::npos) << run.describe();
  for (int fd : {silent, wrong, again}) close(fd);
  dir.touch("go");
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  expect_gone_soon(dir);
}

TEST(Agents, AnAgentOfAnotherVersionEndsTheJob) {
  JobDir dir;
  LauncherRun run({"-n", "2", "--rank-timeout", "10", "--hosts", "fakehost1", "--rsh", fake_rsh(), "--agent",
                   recording_agent(dir, false), rank_program(), dir.path(), "ok"});
  ASSERT_TRUE(run.wait_until([&] { return dir.exists("secret.fakehost1"); }, kJobMs)) << run.describe();
  std::string secret;
  ASSERT_TRUE(read_text(dir.file("secret.fakehost1"), &secret));
  const int fd = connect_to(connect_address(dir, "fakehost1"));
  ASSERT_GE(fd, 0);
  send_hello(fd, "0.0.1", secret, "fakehost1");
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  close(fd);
  EXPECT_EQ(run.exit_code(), 1) << run.describe();
  EXPECT_NE(run.err().find("zavare_run: zavare_agent on fakehost1 is version 0.0.1, zavare_run is " ZAVARE_VERSION
                           "\n"),
            std::string::npos)
      << run.describe();
}

// A rank speaking PMI-1 by hand: one request and its reply at a time.
const char kPmiSay[] =
    "say() { printf '%s\\n' \"$1\" >&$PMI_FD; read -r reply <&$PMI_FD; }; ";

// PMI-1 ranks on several hosts share the job's one key-value space: each
// host's puts go up once per fence, the merged set comes down to every
// host, and every host presets the same process mapping.
TEST(Agents, PmiRanksOnEveryHostShareOneKeyValueSpace) {
  const struct {
    std::string hosts;
    int np;
    std::string mapping;  // serving hosts in order: this one first when it has ranks
  } cases[] = {
      {kTwoHosts, 4, "(vector,(0,2,2))"},
      {this_host() + ":2,fakehost1:3", 5, "(vector,(0,1,2),(1,1,3))"},
      {"fakehost1:1,fakehost2:1,fakehost3:3", 5, "(vector,(0,2,1),(2,1,3))"},
  };
  const std::string show_mapping =
      std::string(kPmiSay) +
      "say 'cmd=init pmi_version=1 pmi_subversion=1'; say cmd=get_my_kvsname; "
      "say \"cmd=get kvsname=${reply##*kvsname=} key=PMI_process_mapping\"; "
      "echo \"${reply##*value=}\"; say cmd=finalize";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    const std::vector<std::string> where = {"-n", std::to_string(c.np), "--hosts", c.hosts,
                                            "--rsh", fake_rsh()};
    std::vector<std::string> args = where;
    args.push_back(bin("tests/pmi1_client_rank"));
    LauncherRun keys(args);
    ASSERT_TRUE(keys.finish(kJobMs)) << keys.describe();
    EXPECT_EQ(keys.exit_code(), 0) << keys.describe();
    EXPECT_EQ(keys.err(), "");

    args = where;
    args.insert(args.end(), {"sh", "-c", show_mapping});
    LauncherRun mapping(args);
    ASSERT_TRUE(mapping.finish(kJobMs)) << mapping.describe();
    EXPECT_EQ(mapping.exit_code(), 0) << mapping.describe();
    EXPECT_EQ(count_lines_equal(mapping.out(), c.mapping), c.np) << mapping.describe();
  }
}

// A name a PMI-1 rank publishes is found by every rank of the job,
// wherever it runs: on the launcher's own host, whose server answers in
// process, and on the agents' hosts, answered by frame.
TEST(Agents, PmiNamesAreServedToEveryHost) {
  const struct {
    std::string hosts;
    int np;
  } cases[] = {
      {kTwoHosts, 4},
      {this_host() + ":2,fakehost1:3", 5},
      {"fakehost1:1,fakehost2:1,fakehost3:3", 5},
  };
  const std::string script =
      std::string(kPmiSay) +
      "say 'cmd=init pmi_version=1 pmi_subversion=1'; "
      "if [ $PMI_RANK = 0 ]; then say 'cmd=publish_name service=svc port=tag#0:p'; "
      "echo \"$reply\"; fi; say cmd=barrier_in; "
      "say 'cmd=lookup_name service=svc'; echo \"$reply\"; say cmd=barrier_in; "
      "if [ $PMI_RANK = 0 ]; then say 'cmd=unpublish_name service=svc'; echo \"$reply\"; fi; "
      "say cmd=barrier_in; "
      "if [ $PMI_RANK = $((PMI_SIZE - 1)) ]; then say 'cmd=lookup_name service=svc'; "
      "echo \"$reply\"; fi; say cmd=finalize";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    LauncherRun run({"-n", std::to_string(c.np), "--hosts", c.hosts, "--rsh", fake_rsh(), "sh",
                     "-c", script});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    std::string want =
        "cmd=publish_result rc=0 info=ok\n"
        "cmd=unpublish_result rc=0 info=ok\n"
        "cmd=lookup_result rc=-1 msg=service_svc_is_not_published "
        "info=service_svc_is_not_published\n";
    for (int r = 0; r < c.np; ++r) want += "cmd=lookup_result rc=0 info=ok port=tag#0:p\n";
    EXPECT_EQ(sorted_lines(run.out()), sorted_lines(want)) << run.describe();
  }
}

// How a PMI-1 rank on an agent's host ends the job, told as for a rank of
// the launcher's own host.
TEST(Agents, PmiFailuresOnAnAgentsHostEndTheJobNamingTheRank) {
  const struct {
    std::string name;
    std::string script;
    int status;
    std::vector<std::string> lines;  // on standard error, in order; "PID" is the rank's pid
  } cases[] = {
      {"abort", "printf 'cmd=abort exitcode=6 message=giving-up\\n' >&$PMI_FD; sleep 30", 6,
       {"zavare_run: fakehost1: rank 0 aborting: giving-up",
        "zavare_run: rank 0 aborted the job with code 6"}},
      {"left after init", std::string(kPmiSay) + "say 'cmd=init pmi_version=1 pmi_subversion=1'; exit 3",
       3,
       {"zavare_run: rank 0 (host fakehost1, pid PID) exited with status 3 before finalizing "
        "(while starting up; its last PMI request: 'cmd=init pmi_version=1 pmi_subversion=1')"}},
      {"exit 0 unfinalized", std::string(kPmiSay) + "say cmd=get_maxes; exit 0", 1,
       {"zavare_run: rank 0 (host fakehost1, pid PID) exited with status 0 before finalizing "
        "(while starting up; its last PMI request: 'cmd=get_maxes')"}},
      {"left waiting for the exchange",
       std::string(kPmiSay) +
           "say 'cmd=init pmi_version=1 pmi_subversion=1'; say 'cmd=get kvsname=k key=-allgather-shm-1-1'; exit 4",
       4,
       {"zavare_run: rank 0 (host fakehost1, pid PID) exited with status 4 before finalizing "
        "(while waiting for the address exchange; its last PMI request: 'cmd=get kvsname=k "
        "key=-allgather-shm-1-1')"}},
      // Released by a barrier and waiting for nothing: whatever it asked
      // last, it was past the exchange, perhaps long after it.
      {"left after the exchange",
       std::string(kPmiSay) +
           "say 'cmd=init pmi_version=1 pmi_subversion=1'; say cmd=barrier_in; "
           "say 'cmd=get kvsname=k key=-allgather-shm-1-1'; exit 4",
       4,
       {"zavare_run: rank 0 (host fakehost1, pid PID) exited with status 4 before finalizing "
        "(after the address exchange; its last PMI request: 'cmd=get kvsname=k "
        "key=-allgather-shm-1-1')"}},
      {"unknown command", "printf 'cmd=bogus\\n' >&$PMI_FD; sleep 30", 1,
       {"zavare_run: rank 0 (host fakehost1, pid PID) sent an unknown PMI command: 'cmd=bogus'"}},
      {"finalized through PMI alone", std::string(kPmiSay) + "say cmd=finalize; exit 0", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir dir;
    const std::string report = dir.file("report.json");
    LauncherRun run({"-n", "1", "--hosts", "fakehost1", "--rsh", fake_rsh(), "--report", report,
                     "sh", "-c", c.script});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), c.status) << run.describe();
    const auto doc = read_report(report);
    ASSERT_TRUE(doc.is_object()) << run.describe();
    std::vector<std::string> want;
    for (std::string line : c.lines) {
      const size_t at = line.find("PID");
      if (at != std::string::npos) line.replace(at, 3, doc["ranks"][0]["pid"].dump());
      want.push_back(line);
    }
    EXPECT_EQ(lines_in(run.err()), want);
    EXPECT_EQ(doc["ranks"][0]["finalized"], c.status == 0);
  }
}

}  // namespace
}  // namespace zt
