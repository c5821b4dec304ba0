// A thousand ranks on this machine with the launcher's default options.
#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "job_dir.hpp"
#include "launcher_run.hpp"
#include "report_reader.hpp"

namespace zt {
namespace {

TEST(Scale, RingOf1024RanksCompletesWithDefaultOptions) {
  constexpr int kNp = 1024;
  JobDir dir;
  const std::string report = dir.file("report.json");
  LauncherRun run({"-n", std::to_string(kNp), "--report", report, bin("examples/ring")});
  ASSERT_TRUE(run.finish(280000)) << run.describe();
  EXPECT_EQ(run.exit_code(), 0) << run.describe();
  std::set<std::string> lines;
  std::istringstream out(run.out());
  for (std::string line; std::getline(out, line);) lines.insert(line);
  int passed = 0;
  for (int r = 0; r < kNp; ++r) {
    passed += static_cast<int>(lines.count("ring: rank " + std::to_string(r) + " of 1024 passed the token"));
  }
  EXPECT_EQ(passed, kNp) << run.describe();
  const auto doc = read_report(report);
  ASSERT_TRUE(doc.is_object());
  printf("1024-rank ring: %.3f s in all; launcher times %s\n", run.seconds(), doc["times"].dump().c_str());
  RecordProperty("seconds", std::to_string(run.seconds()));
  const auto procs = report_processes(doc, run);
  EXPECT_EQ(procs.size(), static_cast<size_t>(kNp));
  EXPECT_TRUE(still_running(procs).empty()) << describe(still_running(procs));
}

}  // namespace
}  // namespace zt
