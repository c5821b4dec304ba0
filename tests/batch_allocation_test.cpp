/*
 * Checks how the host lists of batch systems become hosts with slot counts, and which error comes
 * out when a list is malformed. The parsers share one signature, so their tables run through a
 * single check that compares either the rendered hosts or the error with one expected string. The
 * last test goes a level up: it picks the source from environment variables and reads files
 * through a callback backed by a map, so no real file or batch system is needed.
 */
#include "batch_allocation.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

// Keeps the order of the vector, so the expected strings also fix the order in which hosts come
// out.
std::string show(const std::vector<HostSlots>& hosts) {
  std::string out;
  for (const HostSlots& h : hosts) out += (out.empty() ? "" : ",") + h.host + ":" + std::to_string(h.slots);
  return out;
}

using Parser = bool (*)(const std::string&, std::vector<HostSlots>*, std::string*);

struct Case {
  Parser parse;
  const char* text;
  const char* result;  // "host:slots,..." or the error
};

void check(const Case& c) {
  std::vector<HostSlots> out;
  std::string error;
  const bool ok = c.parse(c.text, &out, &error);
  // A row does not say whether it expects success: a parser that wrongly accepts or refuses shows
  // up as a text mismatch.
  EXPECT_EQ(ok ? show(out) : error, c.result) << c.text;
}

// Repeats are slots wherever they stand; names that would reach the remote
// shell's command line as options or as several words are refused.
TEST(BatchAllocation, NodeFilesOneLinePerSlot) {
  const Case cases[] = {
      {parse_slot_per_line, "t4n1\nt4n1\nt4n2\nt4n2\nt4n3\nt4n3\n", "t4n1:2,t4n2:2,t4n3:2"},
      {parse_slot_per_line, "b\na\nb\n\n  a  \r\nc", "b:2,a:2,c:1"},
      {parse_slot_per_line, "", "no hosts"},
      {parse_slot_per_line, "\n \n", "no hosts"},
      {parse_slot_per_line, "a\n-oProxyCommand=x\n", "line 2: bad host name '-oProxyCommand=x': begins with '-'"},
      {parse_slot_per_line, "a\nb c\n", "line 2: bad host name 'b c'"},
      {parse_slot_per_line, "a\x01\n", "line 1: bad host name 'a\x01'"},
  };
  for (const Case& c : cases) check(c);
}

TEST(BatchAllocation, McpuHostsPairs) {
  // Words are taken strictly in pairs, so in "a b 2" the b is read as a's count. Counts of a
  // repeated host add up, 4 + 1 = 5 for a, and a sum past 2147483647 is refused instead of
  // wrapping.
  const Case cases[] = {
      {parse_mcpu_hosts, "t4n1 2 t4n2 2 t4n3 2", "t4n1:2,t4n2:2,t4n3:2"},
      {parse_mcpu_hosts, "  a 4\tb 1 a 1 ", "a:5,b:1"},
      {parse_mcpu_hosts, "", "no hosts"},
      {parse_mcpu_hosts, "a 2 b", "host 'b' has no slot count"},
      {parse_mcpu_hosts, "a 0", "slot count of 'a' is not a positive integer: '0'"},
      {parse_mcpu_hosts, "a b 2", "slot count of 'a' is not a positive integer: 'b'"},
      {parse_mcpu_hosts, "-l 2", "bad host name '-l': begins with '-'"},
      {parse_mcpu_hosts, "a 2147483647 a 1", "host 'a' has more than 2147483647 slots"},
  };
  for (const Case& c : cases) check(c);
}

TEST(BatchAllocation, PeHostfileHostAndSlotsOfEachLine) {
  // Only the first two fields matter; the rest of the line may be absent, as in "a 1".
  const Case cases[] = {
      {parse_pe_hostfile,
       "t4n1 2 all.q@t4n1 UNDEFINED\nt4n2 2 all.q@t4n2 UNDEFINED\nt4n3 2 all.q@t4n3 <NULL>\n",
       "t4n1:2,t4n2:2,t4n3:2"},
      {parse_pe_hostfile, "a 1\n\nb 3 q\na 2 other.q 0,1\n", "a:3,b:3"},
      {parse_pe_hostfile, "a 1 q r\nb\n", "line 2: host 'b' has no slot count"},
      {parse_pe_hostfile, "a 1 q r\nb 1 q r\nc x q r\n",
       "line 3: slot count of 'c' is not a positive integer: 'x'"},
      {parse_pe_hostfile, "--help 1 q r\n", "line 1: bad host name '--help': begins with '-'"},
      {parse_pe_hostfile, "", "no hosts"},
  };
  for (const Case& c : cases) check(c);
}

// Which variable speaks when several are set, and errors naming the
// variable, the file and the line.
TEST(BatchAllocation, SourcesAndTheirErrors) {
  const std::map<std::string, std::string> files = {
      {"/pbs", "p1\np1\n"}, {"/lsf", "l1\nl2\n"}, {"/sge", "s1 2 q r\n"},
      {"/bad-sge", "s1 2 q r\ns2 2 q r\ns3 two q r\n"}, {"/bad-pbs", "p1\n-x\n"},
  };
  // Stands in for the file system; its error text must reappear after "cannot read: " in the
  // message for /x.
  const ReadFile read = [&files](const std::string& path, std::string* text, std::string* error) {
    auto it = files.find(path);
    if (it == files.end()) {
      *error = "open: No such file or directory";
      return false;
    }
    *text = it->second;
    return true;
  };
  struct Source {
    EnvMap env;
    const char* result;  // "SOURCE hosts", "" for none, or the error
  };
  // The rows with two variables set fix the precedence: LSB_DJOB_HOSTFILE before LSB_MCPU_HOSTS,
  // that before PE_HOSTFILE, and that before PBS_NODEFILE. An empty variable counts as unset.
  const Source cases[] = {
      {{}, ""},
      {{{"PBS_NODEFILE", ""}}, ""},
      {{{"PBS_NODEFILE", "/pbs"}}, "PBS_NODEFILE p1:2"},
      {{{"PE_HOSTFILE", "/sge"}, {"PBS_NODEFILE", "/pbs"}}, "PE_HOSTFILE s1:2"},
      {{{"LSB_MCPU_HOSTS", "m1 3"}, {"PE_HOSTFILE", "/sge"}}, "LSB_MCPU_HOSTS m1:3"},
      {{{"LSB_MCPU_HOSTS", "m1 3"}, {"LSB_DJOB_HOSTFILE", "/lsf"}}, "LSB_DJOB_HOSTFILE l1:1,l2:1"},
      {{{"PBS_NODEFILE", "/x"}}, "PBS_NODEFILE /x: cannot read: open: No such file or directory"},
      {{{"PBS_NODEFILE", "/bad-pbs"}}, "PBS_NODEFILE /bad-pbs line 2: bad host name '-x': begins with '-'"},
      {{{"PE_HOSTFILE", "/bad-sge"}},
       "PE_HOSTFILE /bad-sge line 3: slot count of 's3' is not a positive integer: 'two'"},
      {{{"LSB_MCPU_HOSTS", "m1"}}, "LSB_MCPU_HOSTS='m1': host 'm1' has no slot count"},
  };
  for (const Source& c : cases) {
    BatchAllocation a;
    std::string error;
    const bool ok = read_batch_allocation(c.env, read, &a, &error);
    // Success with an empty source means that no batch system was found, which is not an error.
    const std::string got = !ok ? error : a.source.empty() ? "" : a.source + " " + show(a.hosts);
    EXPECT_EQ(got, c.result);
  }
}

}  // namespace
}  // namespace zr
