/*
 * Checks the pmgr helpers that encode and decode big-endian words, compute a table size, parse
 * numbers and split a host list. Most tests walk a table of named cases and attach the name or
 * input to a failure, so one bad row can be identified. The host list cases run as separate
 * parameterized tests, because each needs its own writable buffer and pointer table.
 */
#include "wire_format.hpp"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hello(int32_t rank, int32_t addrlen, bool aggregation_on, int32_t count) {
  // The 0xAA fill makes a byte that encode_hello leaves unwritten differ from the expected zeros.
  Bytes out(pmgr::kHelloWordsSize, 0xAA);
  pmgr::encode_hello(out.data(), rank, addrlen, aggregation_on, count);
  return out;
}

TEST(Hello, FourBigEndianWords) {
  // Every expected message starts with the word 2, followed by rank, addrlen and count. With
  // aggregation off the last word is 0 whatever count holds, even -1. Negative values go out in
  // two's complement, so -2 becomes FF FF FF FE.
  struct {
    const char* name;
    int32_t rank, addrlen;
    bool aggregation_on;
    int32_t count;
    Bytes expected;
  } cases[] = {
      {"aggregation_off_ignores_count", 5, 24, false, 7,
       {0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 24, 0, 0, 0, 0}},
      {"aggregation_on_sends_count", 5, 24, true, 7,
       {0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 24, 0, 0, 0, 7}},
      {"aggregation_on_count_zero", 0, 0, true, 0,
       {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"multibyte_values", 0x01020304, 0x11223344, true, 0x7F000102,
       {0, 0, 0, 2, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x7F, 0, 1, 2}},
      {"negative_values", -1, -2, true, -1,
       {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"negative_count_with_aggregation_off", 3, 8, false, -1,
       {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hello(c.rank, c.addrlen, c.aggregation_on, c.count), c.expected) << c.name;
  }
}

TEST(BigEndian, DecodesAndRoundTrips) {
  const unsigned char small[4] = {0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(pmgr::get_be32(small), 0x102u);
  const unsigned char high[4] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(pmgr::get_be32(high), 0xFFFFFFFEu);
  EXPECT_EQ(static_cast<int32_t>(pmgr::get_be32(high)), -2);

  // Values with the top bit set would expose a byte that is sign-extended while the word is put
  // together.
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    unsigned char buf[4];
    pmgr::put_be32(buf, v);
    EXPECT_EQ(pmgr::get_be32(buf), v);
  }
}

TEST(AddressTableSize, PerProcessSizeAndRange) {
  // With aggregation off the size is 12 bytes per process, so 4 processes need 48. With it on, it
  // is nprocs * 8 * (count + 1): 4 processes with count 1 need 64, count -1 gives a valid 0, and
  // count -2 is refused as negative. Results above INT32_MAX are refused too: 178956970 * 12 is
  // 2147483640 and fits, one more process does not. For 65536 and 65536 a product cut to 32 bits
  // would be 524288, which looks valid, so the range check must see the full value.
  struct {
    const char* name;
    int32_t nprocs;
    bool aggregation_on;
    int32_t count;
    bool ok;
    int32_t size;
  } cases[] = {
      {"off", 4, false, 0, true, 48},
      {"off_ignores_count", 4, false, 1000, true, 48},
      {"off_ignores_negative_count", 4, false, -5, true, 48},
      {"on_count_0", 4, true, 0, true, 32},
      {"on_count_1", 4, true, 1, true, 64},
      {"on_count_minus_1", 4, true, -1, true, 0},
      {"on_count_minus_2", 4, true, -2, false, 0},
      {"on_most_negative_count", 1, true, INT32_MIN, false, 0},
      {"off_largest_fitting", 178956970, false, 0, true, 2147483640},
      {"off_one_past_fitting", 178956971, false, 0, false, 0},
      {"off_huge_nprocs", INT32_MAX, false, 0, false, 0},
      {"on_huge_count", 1, true, INT32_MAX, false, 0},
      {"on_count_just_fits", 1, true, 268435454, true, 2147483640},
      {"on_count_just_too_big", 1, true, 268435455, false, 0},
      {"on_large_both", 65536, true, 65536, false, 0},
  };
  for (const auto& c : cases) {
    // An unlikely start value shows whether a successful call stored its result, including a
    // result of 0. After a refusal the value is not checked.
    int32_t size = -12345;
    EXPECT_EQ(pmgr::address_table_size(c.nprocs, c.aggregation_on, c.count, &size), c.ok)
        << c.name;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

TEST(ReadNumber, ReadsLikeAtoi) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"42", 42},
      {"  42", 42},
      {"\t\n\v\f\r 42", 42},
      {"+7", 7},
      {"-7", -7},
      {"12abc", 12},
      {"12 34", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"0x10", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      // Beyond 32 bits: glibc's atoi keeps the low 32 bits of the long it
      // read, and a long saturates.
      {"2147483648", INT32_MIN},
      {"4294967297", 1},
      {"-2147483649", INT32_MAX},
      {"99999999999999999999", -1},
      {"-99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pmgr::read_number(c.text), c.value) << '"' << c.text << '"';
    // Comparing with the platform's atoi ties the out-of-range rows to glibc with a 64-bit long.
    // There 4294967297 is 2^32 + 1 and keeps 1, while the twenty-digit values saturate first and
    // leave low halves of all ones, -1, or all zeros, 0.
    EXPECT_EQ(pmgr::read_number(c.text), atoi(c.text)) << '"' << c.text << '"';
  }
}

TEST(Aggregation, OnOnlyWhenPresentAndAboveZero) {
  EXPECT_FALSE(pmgr::aggregation_enabled(nullptr));
  EXPECT_FALSE(pmgr::aggregation_enabled(""));
  EXPECT_FALSE(pmgr::aggregation_enabled("0"));
  EXPECT_FALSE(pmgr::aggregation_enabled("-1"));
  // Text without leading digits counts as 0 and so as off, while " 2x" below counts as 2.
  EXPECT_FALSE(pmgr::aggregation_enabled("yes"));
  EXPECT_TRUE(pmgr::aggregation_enabled("1"));
  EXPECT_TRUE(pmgr::aggregation_enabled(" 2x"));
}

struct SplitCase {
  const char* name;
  const char* text;
  // How many names the caller wants, which may be fewer than the text holds.
  int32_t nprocs;
  bool ok;
  std::vector<std::string> names;  // checked only when ok
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// Each single space or semicolon ends a name, so "a  b" holds "a", "" and "b", and "a b;" ends
// with an empty third name. The split succeeds when the text yields at least nprocs names, and
// empty ones count: "" is enough for one process but not for two.
const std::vector<SplitCase> kSplitCases = {
    {"spaces", "node1 node2 node3", 3, true, {"node1", "node2", "node3"}},
    {"semicolons", "node1;node2;node3", 3, true, {"node1", "node2", "node3"}},
    {"space_then_semicolon", "node1 node2;node3", 3, true, {"node1", "node2", "node3"}},
    {"semicolon_then_space", "node1;node2 node3", 3, true, {"node1", "node2", "node3"}},
    {"double_space_gives_empty_name", "a  b", 2, true, {"a", ""}},
    {"double_semicolon_gives_empty_name", "a;;b", 2, true, {"a", ""}},
    {"empty_name_in_the_middle", "a  b", 3, true, {"a", "", "b"}},
    {"surplus_ignored", "a b c d", 2, true, {"a", "b"}},
    {"surplus_after_semicolon_ignored", "a;b;c", 2, true, {"a", "b"}},
    {"trailing_separator", "a b ", 2, true, {"a", "b"}},
    {"trailing_separator_is_one_more_name", "a b;", 3, true, {"a", "b", ""}},
    {"single_name", "solo", 1, true, {"solo"}},
    {"empty_text_one_proc", "", 1, true, {""}},
    {"empty_text_two_procs", "", 2, false, {}},
    {"too_few", "a b", 3, false, {}},
    {"too_few_with_semicolon", "a;b", 3, false, {}},
};

class SplitHostnames : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostnames, Names) {
  const SplitCase& c = GetParam();
  // The split needs writable text, since each name must end in a NUL where its separator stood.
  // The copy must also outlive the pointers in names.
  std::string buffer(c.text);
  std::vector<char*> names(static_cast<size_t>(c.nprocs), nullptr);
  ASSERT_EQ(pmgr::split_hostnames(buffer.data(), c.nprocs, names.data()), c.ok);
  if (!c.ok) return;
  std::vector<std::string> got;
  for (char* n : names) {
    ASSERT_NE(n, nullptr);
    // The names live in the caller's text: the table is handed out with it.
    EXPECT_GE(n, buffer.data());
    // The upper bound is inclusive because an empty last name points at the terminating NUL: in "a
    // b;" the third name sits at offset 4, equal to the size.
    EXPECT_LE(n, buffer.data() + buffer.size());
    got.emplace_back(n);
  }
  EXPECT_EQ(got, c.names);
}

// GoogleTest accepts only unique suffixes made of letters, digits and underscores, so the name of
// a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, SplitHostnames, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
