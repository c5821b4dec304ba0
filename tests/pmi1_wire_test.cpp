/*
 * Table-driven checks of the PMI-1 text line format, in both directions. Parsing turns one line
 * into a command plus ordered fields and returns an empty string on success or the reason for
 * refusal, so the tests compare that text exactly. Formatting builds newline-ended replies, and
 * one test feeds such a reply back through the parser. The excerpt and integer helpers are checked
 * by themselves, at their length and range limits.
 */
#include "pmi1_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr {
namespace {

// The fields as "key=value" words in order, the command first.
std::string describe(const Pmi1Line& l) {
  std::string out = (l.multi_line ? "mcmd:" : "cmd:") + std::string(l.command);
  // The brackets make an empty value and blanks inside a value show up in the compared text.
  for (const Pmi1Field& f : l.fields) out += " [" + std::string(f.key) + "]=[" + std::string(f.value) + "]";
  return out;
}

// The last abort case shows how blanks count: the two inside "out of  memory" are kept, while the
// one at the end of the line is dropped.
TEST(Pmi1Wire, ParsesWhatClientsSend) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"cmd=init pmi_version=1 pmi_subversion=1",
       "cmd:init [pmi_version]=[1] [pmi_subversion]=[1]"},
      {"cmd=get_maxes", "cmd:get_maxes"},
      {"cmd=put kvsname=kvs_1 key=-bcast-1-0 value=2F64",
       "cmd:put [kvsname]=[kvs_1] [key]=[-bcast-1-0] [value]=[2F64]"},
      // Empty values, values holding '=', and out-of-order fields.
      {"cmd=put kvsname=k key=a value=", "cmd:put [kvsname]=[k] [key]=[a] [value]=[]"},
      {"key=a=b cmd=get kvsname=k", "cmd:get [key]=[a=b] [kvsname]=[k]"},
      // Extra blanks between fields; a bare word continues the value before it.
      {"  cmd=abort\texitcode=5  message=out of  memory ",
       "cmd:abort [exitcode]=[5] [message]=[out of  memory]"},
      {"mcmd=spawn", "mcmd:spawn"},
  };
  for (const Case& c : cases) {
    Pmi1Line l;
    EXPECT_EQ(parse_pmi1_line(c.line, &l), "") << c.line;
    EXPECT_EQ(describe(l), c.want) << c.line;
  }
  Pmi1Line l;
  // A fatal check, because the lookups below mean nothing if the parse failed.
  ASSERT_EQ(parse_pmi1_line("cmd=get kvsname=k key=x", &l), "");
  ASSERT_NE(l.find("key"), nullptr);
  EXPECT_EQ(*l.find("key"), "x");
  EXPECT_EQ(l.find("value"), nullptr);
  // The command is held apart from the fields, so a lookup by its key finds nothing.
  EXPECT_EQ(l.find("cmd"), nullptr);
}

TEST(Pmi1Wire, RefusesMalformedLines) {
  struct Case {
    // Offsets in the reasons count from zero: "cmd=get" fills 0 to 6, so the byte after it is at
    // 7. The line with a zero byte needs its explicit length of 9, or the string would end at
    // "cmd=get" and parse.
    std::string line, why;
  } cases[] = {
      {"", "empty line"},
      {"   \t ", "empty line"},
      {"hello", "text before the first field"},
      {"init cmd=init", "text before the first field"},
      {"cmd=put =v", "field without a name"},
      {"kvsname=k key=a", "no cmd field"},
      {"cmd=", "empty command name"},
      {"cmd=get cmd=put", "field cmd given twice"},
      {"cmd=put key=a key=b", "field key given twice"},
      {"cmd=spawn mcmd=spawn", "both cmd and mcmd"},
      {std::string("cmd=get\0x", 9), "byte 0x00 at offset 7"},
      {"cmd=get key=\x01", "byte 0x01 at offset 12"},
      {"cmd=get key=\xc3\xa9", "byte 0xc3 at offset 12"},
      {"cmd=get\r", "byte 0x0d at offset 7"},
      {"cmd=get key=" + std::string(kPmi1LineMax, 'k'), "line longer than 2048 bytes"},
  };
  for (const Case& c : cases) {
    Pmi1Line l;
    // The excerpt keeps control bytes and zero bytes readable in a failure message.
    EXPECT_EQ(parse_pmi1_line(c.line, &l), c.why) << pmi1_excerpt(c.line);
  }
  // The longest line accepted.
  Pmi1Line l;
  // "cmd=get key=" is 12 bytes, so the line comes to exactly kPmi1LineMax.
  const std::string longest = "cmd=get key=" + std::string(kPmi1LineMax - 12, 'k');
  EXPECT_EQ(parse_pmi1_line(longest, &l), "");
}

TEST(Pmi1Wire, FormatsReplies) {
  EXPECT_EQ(pmi1_reply("barrier_out", {{"rc", "0"}}), "cmd=barrier_out rc=0\n");
  EXPECT_EQ(pmi1_reply("finalize_ack"), "cmd=finalize_ack\n");
  // A client splits at blanks, so an error text must not hold any.
  EXPECT_EQ(pmi1_error_reply("get_result", "key not\tfound"),
            "cmd=get_result rc=-1 msg=key_not_found\n");
  EXPECT_EQ(pmi1_info_error_reply("lookup_result", "service a b is not published"),
            "cmd=lookup_result rc=-1 msg=service_a_b_is_not_published "
            "info=service_a_b_is_not_published\n");
  // Whatever the server formats, its own parser reads back.
  Pmi1Line l;
  const std::string r = pmi1_reply("get_result", {{"rc", "0"}, {"value", "a=b"}});
  // The reply's final newline is cut off before parsing. The view does not copy, so r has to
  // outlive it.
  ASSERT_EQ(parse_pmi1_line(std::string_view(r).substr(0, r.size() - 1), &l), "");
  EXPECT_EQ(describe(l), "cmd:get_result [rc]=[0] [value]=[a=b]");
}

TEST(Pmi1Wire, ExcerptsArePrintableAndBounded) {
  struct Case {
    std::string bytes;
    // The limit counts printed characters, dots included: 11 letters at limit 10 become 7 letters
    // and "...". In "abcde\x01xyz" the four-character escape would make 9, past those 7, so it is
    // dropped whole.
    size_t max;
    std::string want;
  } cases[] = {
      {"cmd=get", 80, "cmd=get"},
      {std::string("a\0b\n\\\x7f", 6), 80, "a\\x00b\\n\\\\\\x7f"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      // An escape is never cut in half.
      {"abcde\x01xyz", 10, "abcde..."},
      {"", 80, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pmi1_excerpt(c.bytes, c.max), c.want);
}

TEST(Pmi1Wire, ParsesIntegers) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; the zeros beside refused texts are fillers.
    int value;
  } cases[] = {
      {"0", true, 0},          {"5", true, 5},     {"-1", true, -1},
      {"+7", true, 7},         {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0}, {"99999999999999999999", false, 0},
      {"", false, 0},          {"-", false, 0},    {"1x", false, 0},
      {" 1", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects 12345, so a parse that reports success without storing a number fails the
    // check below.
    int v = 12345;
    EXPECT_EQ(parse_pmi1_int(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace zr
