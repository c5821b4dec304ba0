// PMI-1 served on this host: MPICH programs counted as connected, the
// bench's hand-written PMI-1 client, broken requests, and what each rank
// is given.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_run.hpp"
#include "mpi_programs.hpp"
#include "text_file.hpp"
#include "report_reader.hpp"

namespace zt {
namespace {

constexpr int kJobMs = 60000;

class MpiJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mpi_programs_built());
  }
};

// MPI programs never speak the client protocol: their PMI-1 init is what
// makes them connected ranks, in the report as in the progress line.
TEST_F(MpiJob, RanksThatSaidPmiInitCountAsConnected) {
  char dir[] = "/tmp/zavare_mpi_report_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string report = std::string(dir) + "/report.json";
  LauncherRun run({"-n", "4", "--report", report, mpi_program("hello")}, one_host_mpi_setup());
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object()) << run.describe();
  for (int r = 0; r < 4; ++r) EXPECT_EQ(doc["ranks"][r]["connected"], true) << r;
  unlink(report.c_str());
  rmdir(dir);
}

TEST(PmiJob, TheBenchClientGetsEveryKey) {
  for (int n : {1, 16}) {
    LauncherRun run({"-n", std::to_string(n), bin("tests/pmi1_client_rank")});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << n << "\n" << run.describe();
    EXPECT_EQ(run.err(), "") << n;
  }
}

TEST(PmiJob, ABrokenRequestEndsTheJobQuotingIt) {
  const struct {
    std::string sent;  // printf format
    std::string said;
  } cases[] = {
      {"cmd=bogus\\n", "sent an unknown PMI command: 'cmd=bogus'"},
      {"cmd=put x=\\001\\n", "sent a malformed PMI line (byte 0x01 at offset 10): 'cmd=put x=\\x01'"},
      {"cmd=spawn\\n", ""},  // refused with an error reply, the job goes on
  };
  for (const auto& c : cases) {
    // The rank waits for a reply after what it sent, then ends on its own
    // with a code that tells the two outcomes apart.
    const std::string script = "printf '" + c.sent + "' >&$PMI_FD; read -r reply <&$PMI_FD; " +
                               "echo \"$reply\"; exit 7";
    LauncherRun run({"-n", "1", "bash", "-c", script});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    if (c.said.empty()) {
      EXPECT_EQ(run.exit_code(), 7) << run.describe();
      EXPECT_NE(run.out().find("rc=-1"), std::string::npos) << run.describe();
      continue;
    }
    EXPECT_EQ(run.exit_code(), 1) << c.sent << "\n" << run.describe();
    const std::string line = line_starting(run.err(), "zavare_run: rank 0 (host " + this_host());
    EXPECT_NE(line.find(") " + c.said), std::string::npos) << c.sent << "\n" << run.describe();
  }
}

// Each rank's PMI variables, its PMI_FD's target and every socket it holds:
// "RANK SIZE TARGET|SOCKET SOCKET ...".
const char kShowPmi[] =
    "s=''; for f in /proc/$$/fd/*; do l=$(readlink $f); case $l in socket:*) s=\"$s $l\";; "
    "esac; done; echo \"${PMI_RANK-unset} ${PMI_SIZE-unset} "
    "$(readlink /proc/$$/fd/${PMI_FD-none})|$s\"";

TEST(PmiJob, EachRankHoldsItsOwnSocketAndNoOther) {
  // The rank then takes part in the job, so that none ends it early.
  LauncherRun run({"-n", "4", "sh", "-c", kShowPmi + std::string("; exec \"$0\""),
                   bin("tests/pmi1_client_rank")});
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  std::map<std::string, std::string> target;  // rank -> its PMI socket
  std::map<std::string, std::set<std::string>> held;
  for (const std::string& line : sorted_lines(run.out())) {
    std::istringstream in(line.substr(0, line.find('|')));
    std::string rank, size, socket;
    in >> rank >> size >> socket;
    EXPECT_EQ(size, "4") << line;
    EXPECT_EQ(socket.rfind("socket:[", 0), 0u) << line;
    target[rank] = socket;
    std::istringstream rest(line.substr(line.find('|') + 1));
    for (std::string s; rest >> s;) held[rank].insert(s);
  }
  ASSERT_EQ(target.size(), 4u) << run.describe();
  std::set<std::string> all;
  for (const auto& [rank, socket] : target) all.insert(socket);
  EXPECT_EQ(all.size(), 4u);
  for (const auto& [rank, socket] : target) {
    std::set<std::string> pmi_held;
    for (const std::string& s : held[rank]) {
      if (all.count(s) != 0) pmi_held.insert(s);
    }
    EXPECT_EQ(pmi_held, std::set<std::string>{socket}) << "rank " << rank;
  }
}

// What --mpi offers each rank: PMI-1's socket, a PMIx server, both or
// neither; and the PMIx server's directory, private to the job and gone
// with it.
TEST(PmiJob, MpiTypeChoosesWhatEachRankIsOffered) {
  struct Case {
    const char* type;
    const char* seen;
  };
  const Case cases[] = {
      {"all", "pmi1 pmix"}, {"pmi1", "pmi1 "}, {"pmix", " pmix"}, {"none", " "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LauncherRun run({"-n", "2", "--mpi", c.type, "sh", "-c",
                     "echo \"${PMI_FD:+pmi1} ${PMIX_NAMESPACE:+pmix}\"; "
                     "echo \"dir ${PMIX_SERVER_TMPDIR:-none} $(stat -c %a \"$PMIX_SERVER_TMPDIR\" "
                     "2>/dev/null)\" >&2"});
    ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
    EXPECT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(sorted_lines(run.out()), (std::vector<std::string>{c.seen, c.seen}));
    const std::vector<std::string> dirs = sorted_lines(run.err());
    ASSERT_EQ(dirs.size(), 2u) << run.describe();
    EXPECT_EQ(dirs[0], dirs[1]) << "one server for the host's ranks";
    if (std::string(c.seen).find("pmix") == std::string::npos) {
      EXPECT_EQ(dirs[0], "dir none ");
      continue;
    }
    const std::string dir = dirs[0].substr(4, dirs[0].rfind(' ') - 4);
    EXPECT_EQ(dirs[0].substr(dirs[0].rfind(' ') + 1), "700") << "only the job's owner may enter";
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " outlived the job";
  }
}

// A PMIx directory whose launcher was killed is removed by the next job.
TEST(PmiJob, AKilledServersDirectoryGoesWithTheNextJob) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dir = "/tmp/zavare-pmix." + std::to_string(gone) + ".zt0000";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/inner").c_str(), 0700), 0);
  // The same name for a process that is alive stays.
  const std::string alive = "/tmp/zavare-pmix." + std::to_string(getpid()) + ".zt0000";
  ASSERT_EQ(mkdir(alive.c_str(), 0700), 0);
  RunSetup setup;
  setup.extra_env = {"TMPDIR=/tmp"};
  LauncherRun run({"-n", "1", "--mpi", "pmix", "true"}, setup);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir;
  EXPECT_EQ(access(alive.c_str(), F_OK), 0) << alive;
  rmdir(alive.c_str());
}

TEST(PmiJob, NoPmiGivesNoVariablesEvenInsideAnotherJob) {
  RunSetup outer;
  outer.extra_env = {"PMI_FD=0", "PMI_RANK=9", "PMI_SIZE=10", "PMI_PORT=elsewhere:1"};
  LauncherRun run({"-n", "1", "--no-pmi", "sh", "-c", kShowPmi + std::string("; env | grep ^PMI_")},
                  outer);
  ASSERT_TRUE(run.finish(kJobMs)) << run.describe();
  std::vector<std::string> seen;
  for (const std::string& line : sorted_lines(run.out())) seen.push_back(line.substr(0, line.find('|')));
  EXPECT_EQ(seen, std::vector<std::string>{"unset unset "}) << run.describe();
}

}  // namespace
}  // namespace zt
