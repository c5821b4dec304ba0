#include "job_report.hpp"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zr {
namespace {

using nlohmann::json;

JobReport sample() {
  JobReport r;
  r.np = 2;
  r.id = -42;
  r.launcher = "slurm";
  r.command = {"./ring", "arg with space", "\xff not utf-8"};
  r.hosts = {"alpha", "beta"};
  r.exit_status = 1;
  r.outcome = "rank failed";
  r.spawn_done = 0.25;
  r.all_hellos_in = 1.5;
  r.job_end = 3.0;
  RankReport a;
  a.rank = 0;
  a.host = "alpha";
  a.pid = 4194304;
  a.exit_code = 0;
  a.finalized = true;
  RankReport b;
  b.rank = 1;
  b.host = "beta";
  b.pid = 0;
  b.signal = 9;
  r.ranks = {a, b};
  return r;
}

TEST(ReportJson, EveryFieldWithNullsForWhatNeverCame) {
  const std::string text = report_json(sample());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const json j = json::parse(text);
  EXPECT_EQ(j["np"], 2);
  EXPECT_EQ(j["id"], -42);
  EXPECT_EQ(j["launcher"], "slurm");
  ASSERT_EQ(j["command"].size(), 3u);
  EXPECT_EQ(j["command"][1], "arg with space");
  EXPECT_EQ(j["hosts"], json({"alpha", "beta"}));
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["outcome"], "rank failed");

  const json& t = j["times"];
  EXPECT_EQ(t.size(), 5u);
  EXPECT_DOUBLE_EQ(t["spawn_done"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(t["all_hellos_in"].get<double>(), 1.5);
  EXPECT_TRUE(t["tables_sent"].is_null());
  EXPECT_TRUE(t["last_finalize"].is_null());
  EXPECT_DOUBLE_EQ(t["job_end"].get<double>(), 3.0);

  ASSERT_EQ(j["ranks"].size(), 2u);
  const json& r0 = j["ranks"][0];
  EXPECT_EQ(r0["rank"], 0);
  EXPECT_EQ(r0["host"], "alpha");
  EXPECT_EQ(r0["pid"], 4194304);
  EXPECT_EQ(r0["exit_code"], 0);
  EXPECT_TRUE(r0["signal"].is_null());
  EXPECT_EQ(r0["finalized"], true);
  const json& r1 = j["ranks"][1];
  EXPECT_EQ(r1["rank"], 1);
  EXPECT_TRUE(r1["exit_code"].is_null());
  EXPECT_EQ(r1["signal"], 9);
  EXPECT_EQ(r1["finalized"], false);
}

TEST(ReportJson, EmptyJobIsStillAValidDocument) {
  const json j = json::parse(report_json(JobReport{}));
  EXPECT_TRUE(j["ranks"].is_array());
  EXPECT_TRUE(j["ranks"].empty());
  EXPECT_TRUE(j["command"].is_array());
  EXPECT_TRUE(j["times"]["spawn_done"].is_null());
}

class WriteReport : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavare_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& name : entries()) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  std::string dir_;
};

TEST_F(WriteReport, ReplacesTheFileAndLeavesNothingElse) {
  const std::string path = dir_ + "/report.json";
  {
    std::ofstream old(path);
    old << "an older, longer report that must not survive in any part\n";
  }
  ASSERT_TRUE(write_report(path, sample())) << strerror(errno);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), report_json(sample()));
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

TEST_F(WriteReport, FailureSetsErrnoAndLeavesNoTemporary) {
  errno = 0;
  EXPECT_FALSE(write_report(dir_ + "/missing/report.json", sample()));
  EXPECT_EQ(errno, ENOENT);
  // Renaming onto a directory fails after the temporary was written.
  const std::string blocker = dir_ + "/taken";
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  errno = 0;
  EXPECT_FALSE(write_report(blocker, sample()));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  rmdir(blocker.c_str());
}

}  // namespace
}  // namespace zr
