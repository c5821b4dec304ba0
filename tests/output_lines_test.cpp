#include "output_lines.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zr {
namespace {

std::string feed(OutputLines& o, int32_t rank, int stream, const std::string& s) {
  std::string out;
  o.feed(rank, stream, reinterpret_cast<const uint8_t*>(s.data()), s.size(), &out);
  return out;
}

std::string eos(OutputLines& o, int32_t rank, int stream) {
  std::string out;
  o.end_of_stream(rank, stream, &out);
  return out;
}

TEST(OutputLines, OnlyWholeLinesLeaveAndEachStreamKeepsItsOwn) {
  struct Step {
    int32_t rank;
    int stream;
    const char* in;  // nullptr: end of stream
    const char* plain;
    const char* tagged;
  };
  const Step steps[] = {
      {0, 1, "ab", "", ""},
      {1, 1, "x\ny", "x\n", "1: x\n"},
      {0, 2, "err\n", "err\n", "0: err\n"},
      {0, 1, "c\nd\ne", "abc\nd\n", "0: abc\n0: d\n"},
      {0, 1, "", "", ""},
      {0, 1, "\n", "e\n", "0: e\n"},
      {1, 1, nullptr, "y", "1: y\n"},
      {1, 1, nullptr, "", ""},
      {12, 2, "no end", "", ""},
      {12, 2, nullptr, "no end", "12: no end\n"},
  };
  for (bool tag : {false, true}) {
    SCOPED_TRACE(tag ? "tagged" : "plain");
    OutputLines o(tag);
    for (const Step& s : steps) {
      const std::string got = s.in != nullptr ? feed(o, s.rank, s.stream, s.in) : eos(o, s.rank, s.stream);
      EXPECT_EQ(got, tag ? s.tagged : s.plain) << "rank " << s.rank << " in " << (s.in ? s.in : "EOF");
    }
    EXPECT_EQ(o.held_bytes(), 0u);
  }
}

TEST(OutputLines, OverLongLinesLeaveInPiecesAndHoldStaysBounded) {
  OutputLines plain(false, 8);
  EXPECT_EQ(feed(plain, 3, 1, "0123"), "");
  EXPECT_EQ(plain.held_bytes(), 4u);
  EXPECT_EQ(feed(plain, 3, 1, "4567"), "01234567");
  EXPECT_EQ(plain.held_bytes(), 0u);
  EXPECT_EQ(feed(plain, 3, 1, "89\nabcdefghij"), "89\nabcdefghij");
  EXPECT_EQ(feed(plain, 3, 1, "k\n"), "k\n");

  OutputLines tagged(true, 8);
  EXPECT_EQ(feed(tagged, 3, 1, "0123"), "");
  EXPECT_EQ(feed(tagged, 3, 1, "4567"), "3: 01234567\n");
  EXPECT_EQ(feed(tagged, 3, 1, "89\nabcdefghij"), "3: 89\n3: abcdefghij\n");
  EXPECT_EQ(feed(tagged, 3, 1, "k\n"), "3: k\n");
}

// Untagged output is byte for byte what came in, however it was cut.
TEST(OutputLines, HostTagsAndTimestampsStartEveryLine) {
  int ticks = 0;
  const auto clock = [&ticks] { return "T" + std::to_string(++ticks); };
  OutputLines both(LineTags{true, "node1", clock, nullptr});
  // One reading of the clock for the lines read together.
  EXPECT_EQ(feed(both, 3, 1, "a\nb\nc"), "T1 3@node1: a\nT1 3@node1: b\n");
  EXPECT_EQ(eos(both, 3, 1), "T2 3@node1: c\n");
  OutputLines stamped(LineTags{false, "", clock, nullptr});
  EXPECT_EQ(feed(stamped, 0, 2, "x\n"), "T3 x\n");
  OutputLines rank_only(LineTags{true, "", nullptr, nullptr});
  EXPECT_EQ(feed(rank_only, 7, 1, "y\n"), "7: y\n");
}

TEST(OutputLines, UntaggedBytesPassUnchanged) {
  std::mt19937 rng(7);
  std::string input;
  for (int i = 0; i < 20000; ++i) input.push_back(static_cast<char>(rng() % 4 == 0 ? '\n' : rng() % 256));
  OutputLines o(false, 64);
  std::string out;
  for (size_t at = 0; at < input.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 200, input.size() - at);
    o.feed(0, 1, reinterpret_cast<const uint8_t*>(input.data() + at), n, &out);
    at += n;
    EXPECT_LT(o.held_bytes(), 64u);
  }
  o.end_of_stream(0, 1, &out);
  EXPECT_EQ(out, input);
}

// Eight ranks write numbered lines in three pieces each, interleaved at
// random: every line comes out whole, tagged with its rank, once, in order.
TEST(OutputLines, InterleavedRanksNeverTearOrMixLines) {
  constexpr int kRanks = 8, kLines = 500;
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> pieces(kRanks);
  for (int r = 0; r < kRanks; ++r) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "rank " + std::to_string(r) + " line " + std::to_string(i) + " " +
                               std::string(rng() % 40, static_cast<char>('a' + r)) + "\n";
      const size_t a = rng() % line.size(), b = a + rng() % (line.size() - a);
      pieces[r].push_back(line.substr(0, a));
      pieces[r].push_back(line.substr(a, b - a));
      pieces[r].push_back(line.substr(b));
    }
  }
  OutputLines o(true);
  std::string out;
  std::vector<size_t> next(kRanks, 0);
  for (int left = kRanks; left > 0;) {
    const int r = static_cast<int>(rng() % kRanks);
    if (next[r] == pieces[r].size()) continue;
    const std::string& p = pieces[r][next[r]++];
    o.feed(r, 1, reinterpret_cast<const uint8_t*>(p.data()), p.size(), &out);
    if (next[r] == pieces[r].size()) {
      o.end_of_stream(r, 1, &out);
      --left;
    }
  }
  std::map<int, int> seen;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int tag = -1, rank = -1, i = -1;
    char fill[64] = "";
    ASSERT_GE(sscanf(line.c_str(), "%d: rank %d line %d %63s", &tag, &rank, &i, fill), 3) << line;
    ASSERT_EQ(tag, rank) << line;
    ASSERT_EQ(i, seen[rank]++) << line;
    ASSERT_EQ(std::string(fill), std::string(strlen(fill), static_cast<char>('a' + rank))) << line;
  }
  for (int r = 0; r < kRanks; ++r) EXPECT_EQ(seen[r], kLines);
  EXPECT_EQ(o.held_bytes(), 0u);
}

}  // namespace
}  // namespace zr
