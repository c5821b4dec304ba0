#include "job_report.hpp"

#include <string>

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

// Program arguments are arbitrary bytes; the report must still parse, with
// what was valid kept.
TEST(ReportJson, AnyBytesInStringsStillMakeAValidDocument) {
  JobReport r;
  r.command = {"quote\" back\\ nl\n tab\t bell\x07 del\x7f",
               "\xff\xc3(bad) \xc3\xa9 \xf0\x9f\x98\x80 \xed\xa0\x80"};
  r.job_end = 0.1 + 0.2;
  const json j = json::parse(report_json(r));
  EXPECT_EQ(j["command"][0], "quote\" back\\ nl\n tab\t bell\x07 del\x7f");
  EXPECT_EQ(j["command"][1],
            "\xef\xbf\xbd\xef\xbf\xbd(bad) \xc3\xa9 \xf0\x9f\x98\x80 "
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(j["times"]["job_end"].get<double>(), 0.1 + 0.2);
}

TEST(ReportJson, EmptyJobIsStillAValidDocument) {
  const json j = json::parse(report_json(JobReport{}));
  EXPECT_TRUE(j["ranks"].is_array());
  EXPECT_TRUE(j["ranks"].empty());
  EXPECT_TRUE(j["command"].is_array());
  EXPECT_TRUE(j["times"]["spawn_done"].is_null());
}

}  // namespace
}  // namespace zr
