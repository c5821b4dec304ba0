// The rules for paths a job's processes register for removal: what is
// taken, how it is read, what is refused, and the order of removal.
#include "cleanup_registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(CleanupRegistry, PathsAreTakenAbsoluteAndNormalisedOrRefusedWithTheReason) {
  struct Case {
    std::string path;
    std::string kept;  // empty: refused
    std::string why;
  } cases[] = {
      {"/tmp/a", "/tmp/a", ""},
      {"//tmp///a/", "/tmp/a", ""},
      {"/tmp/./a/.", "/tmp/a", ""},
      {"/dev/shm/vader_segment.h.0.1", "/dev/shm/vader_segment.h.0.1", ""},
      {"/home/u2/x", "/home/u2/x", ""},  // beside the home directory, not above it
      {"/home/u/x", "/home/u/x", ""},    // inside it
      {"tmp/a", "", "'tmp/a' is not an absolute path"},
      {"", "", "'' is not an absolute path"},
      {"/tmp/../etc", "", "'/tmp/../etc' holds '..'"},
      {"/", "", "'/' is never removed"},
      {"//.//", "", "'/' is never removed"},
      {"/home/u", "", "'/home/u' is the home directory or above it"},
      {"/home/u/", "", "'/home/u' is the home directory or above it"},
      {"/home", "", "'/home' is the home directory or above it"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(normalised_cleanup_path(c.path, "/home//u/", &why), c.kept) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST(CleanupRegistry, ARequestIsTakenWholeOrRefusedWhole) {
  struct Case {
    CleanupRequest request;
    std::string why;
  } cases[] = {
      {{{"/tmp/f"}, {"/tmp/d"}, true, false, false, {"keep"}}, ""},
      {{{}, {}, false, false, false, {}}, "no path to clean up was given"},
      {{{"/tmp/f", "rel"}, {}, false, false, false, {}}, "'rel' is not an absolute path"},
      {{{}, {"/tmp/d"}, false, false, false, {"a*"}}, "the name 'a*' to keep holds '/' or a pattern's character"},
      {{{}, {"/tmp/d"}, false, false, false, {"x/y"}}, "the name 'x/y' to keep holds '/' or a pattern's character"},
      {{{}, {"/tmp/d"}, false, false, false, {".."}}, "'..' is not a name"},
      {{{}, {"/tmp/d"}, false, true, true, {}},
       "keeping the top directory and removing only empty ones below it needs recursion"},
  };
  for (const Case& c : cases) {
    CleanupRegistry r;
    EXPECT_EQ(r.add(0, c.request, "/home/u"), c.why);
    EXPECT_EQ(r.empty(), !c.why.empty()) << c.why;
  }
}

TEST(CleanupRegistry, FilesGoFirstThenDirectoriesTheDeepestFirstEachPathOnce) {
  CleanupRegistry r;
  ASSERT_EQ(r.add(1, {{"/tmp/b/f"}, {"/tmp/b", "/tmp/b/c/d"}, true, false, false, {}}, ""), "");
  ASSERT_EQ(r.add(0, {{"/tmp/a/f"}, {"/tmp/b/c", "/x"}, false, true, false, {"k"}}, ""), "");
  // Rank 1 registers again what rank 0 did, differently: one entry, its own.
  ASSERT_EQ(r.add(1, {{}, {"/tmp/b/c"}, true, false, true, {}}, ""), "");
  // A path first a file, then a directory: the latest wins. Equally deep
  // directories go in the order of their names.
  ASSERT_EQ(r.add(0, {{}, {"/tmp/a/f"}, false, false, false, {}}, ""), "");
  std::vector<std::string> paths;
  for (const CleanupEntry& e : r.removal_order()) paths.push_back((e.dir ? "d " : "f ") + e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"f /tmp/b/f", "d /tmp/b/c/d", "d /tmp/a/f", "d /tmp/b/c",
                                              "d /tmp/b", "d /x"}));
  const std::vector<CleanupEntry> order = r.removal_order();
  EXPECT_TRUE(order[3].recursive && order[3].leave_top && !order[3].empty_only);
  EXPECT_TRUE(order[5].empty_only && order[5].ignore == std::vector<std::string>{"k"});
}

TEST(CleanupRegistry, TheJanitorsRecordsAreThreeFieldsAnEntryNulTerminated) {
  CleanupRegistry r;
  ASSERT_EQ(r.add(0, {{"/tmp/f"}, {"/tmp/d"}, true, true, true, {"a", "b c"}}, ""), "");
  ASSERT_EQ(r.add(0, {{}, {"/tmp/e"}, false, false, false, {}}, ""), "");
  using namespace std::string_literals;
  EXPECT_EQ(janitor_records(r.removal_order()), "f\0/tmp/f\0/\0drel\0/tmp/d\0a/b c\0d\0/tmp/e\0/\0"s);
}

TEST(CleanupRegistry, CommaListsDropEmptyItems) {
  EXPECT_EQ(comma_items("/a,/b"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(comma_items(",/a,,/b,"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(comma_items("").empty());
}

}  // namespace
}  // namespace zr
