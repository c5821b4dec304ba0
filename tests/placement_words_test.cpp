// The placement words mpirun's users type: ppr mappings and their rank
// counts, rank files (the lines, the slots as CPUs, where ranks land),
// the rank count without -n, --use-hwthread-cpus, and the map
// --display-map prints.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_binding.hpp"
#include "job_map_text.hpp"
#include "parse_command_line.hpp"
#include "placement.hpp"
#include "ppr_mapping.hpp"
#include "rankfile.hpp"

namespace zr {
namespace {

// Two packages of 4 cores, 2 hardware threads each; a NUMA node per package.
const CpuCounts kTwoPackages{2, 2, 8, 16};

// Like parse(), but the files and the CPU counts come from the arguments instead of the machine,
// so an expected rank count such as 8 for kTwoPackages holds wherever the test runs. args is taken
// by value because the program's name goes in front and the parser gets pointers into the strings.
ParseResult parse_counted(std::vector<std::string> args, const CpuCounts& counts,
                          const std::map<std::string, std::string>& files = {},
                          const EnvMap& env = {}) {
  args.insert(args.begin(), "zavare_run");
  std::vector<char*> argv;
  // The pointers lead into args' own strings, so args must not grow or be reordered from here on.
  // {"p"} ends up as two words and three pointers: the closing null is not part of the count
  // passed on.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // files is held by reference, which is enough as the reader is used within this call. A path
  // missing from the map fails with the text that the '/none' case expects to see after the option
  // and the file name.
  const ReadFile read = [&files](const std::string& path, std::string* text, std::string* error) {
    const auto it = files.find(path);
    if (it == files.end()) {
      *error = "open: No such file or directory";
      return false;
    }
    *text = it->second;
    return true;
  };
  // The empty string stands for a count that worked. The refusal "this host's CPUs cannot be
  // counted here" is therefore tested through parse(), which passes no counter.
  const CountCpus count = [counts](CpuCounts* out) {
    *out = counts;
    return std::string();
  };
  return parse_options(static_cast<int>(args.size()), argv.data(), env, read, count);
}

// Joins the hosts in list order, so one comparison checks names, order and slots together: a with
// 2 slots and b with 1 give "a:2,b:1", and an empty list gives "".
std::string hosts_text(const Options& o) {
  std::string out;
  for (const HostSlots& h : o.hosts) out += (out.empty() ? "" : ",") + h.host + ":" + std::to_string(h.slots);
  return out;
}

TEST(PprMapping, ParsesTheObjectsAndRefusesTheRest) {
  struct Case {
    const char* text;
    int32_t n;
    PprObject object;
    const char* error;  // nullptr: accepted
  };
  // socket and package are two words for one object, kPackage. In the rows with an error, n and
  // object are fillers that the loop never compares.
  const Case cases[] = {
      {"ppr:2:node", 2, PprObject::kNode, nullptr},
      {"ppr:1:package", 1, PprObject::kPackage, nullptr},
      {"ppr:3:socket", 3, PprObject::kPackage, nullptr},
      {"ppr:4:numa", 4, PprObject::kNuma, nullptr},
      {"ppr:1:core", 1, PprObject::kCore, nullptr},
      {"ppr:1:hwthread", 1, PprObject::kHwthread, nullptr},
      {"ppr:0:node", 0, PprObject::kNode, "ppr: N is not a count from 1 to 1048576: '0'"},
      {"ppr:x:node", 0, PprObject::kNode, "ppr: N is not a count from 1 to 1048576: 'x'"},
      {"ppr:2", 0, PprObject::kNode, "ppr needs N and an object (ppr:N:OBJECT): 'ppr:2'"},
      {"ppr:2:board", 0, PprObject::kNode,
       "ppr: not one of node, package, socket, numa, core, hwthread: 'board'"},
  };
  for (const Case& c : cases) {
    Ppr p;
    const std::string why = parse_ppr(c.text, &p);
    // A refused text is checked for its message only; what p holds afterwards is left open, hence
    // the continue before the field checks.
    if (c.error != nullptr) {
      EXPECT_EQ(why, c.error) << c.text;
      continue;
    }
    EXPECT_EQ(why, "") << c.text;
    EXPECT_EQ(p.per_object, c.n) << c.text;
    EXPECT_EQ(p.object, c.object) << c.text;
  }
}

// ppr gives each host N per object of this host's kind, the rank count
// without -n, and binding to the object, N ranks to each.
TEST(PprMapping, CountsRanksPerHostAndBindsToTheObject) {
  struct Case {
    std::vector<std::string> args;
    int32_t np;
    int32_t ppn;
    BindTo bind_to;
    int32_t ranks_per_object;
  };
  // kTwoPackages has 2 packages, 2 NUMA nodes, 8 cores and 16 hardware threads. ppn is N times the
  // objects of one host and np is ppn times the hosts: ppr:1:core on a,b gives 1 x 8 = 8 per host
  // and 16 ranks. Node is not something to bind to, so those rows expect kNone and 0 ranks per
  // object.
  const Case cases[] = {
      {{"--map-by", "ppr:2:node", "p"}, 2, 2, BindTo::kNone, 0},
      {{"--map-by", "ppr:2:node", "-H", "a,b,c", "p"}, 6, 2, BindTo::kNone, 0},
      {{"--map-by", "ppr:2:package", "p"}, 4, 4, BindTo::kPackage, 2},
      {{"--map-by", "ppr:1:socket", "-H", "a,b", "p"}, 4, 2, BindTo::kPackage, 1},
      {{"--map-by", "ppr:1:numa", "p"}, 2, 2, BindTo::kNuma, 1},
      {{"--map-by", "ppr:1:core", "-H", "a,b", "p"}, 16, 8, BindTo::kCore, 1},
      {{"--map-by", "ppr:2:core", "p"}, 16, 16, BindTo::kCore, 2},
      {{"--map-by", "ppr:1:hwthread", "p"}, 16, 16, BindTo::kHwthread, 1},
      // Fewer ranks than ppr gives are fine.
      {{"-n", "3", "--map-by", "ppr:2:package", "p"}, 3, 4, BindTo::kPackage, 2},
      // --bind-to says otherwise.
      {{"--map-by", "ppr:2:package", "--bind-to", "core", "p"}, 4, 4, BindTo::kCore, 0},
      {{"--map-by", "ppr:2:package", "--bind-to", "none", "p"}, 4, 4, BindTo::kNone, 0},
      // -N after ppr: the same ppn, refused below when both are given.
  };
  for (const Case& c : cases) {
    // The local hides the function of the same name, so the call has to be qualified with zr::.
    const std::string shown = zr::shown(c.args);
    const ParseResult r = parse_counted(c.args, kTwoPackages);
    // Status -1 marks a command line that was accepted and has a job to run. The assertion ends
    // the test at the first refusal, since the options of a refused line mean nothing here.
    ASSERT_EQ(r.exit_status, -1) << shown << r.err;
    EXPECT_EQ(r.options.np, c.np) << shown;
    // ppn is what the mapping offers a host, not what lands there: with -n 3 and ppr:2:package it
    // stays 4 while np is 3.
    EXPECT_EQ(r.options.mapping.ppn, c.ppn) << shown;
    EXPECT_EQ(r.options.bind_to, c.bind_to) << shown;
    // Ranks per object is set only when the binding comes from ppr itself. With an explicit
    // --bind-to it is 0, even where ppr names an object.
    EXPECT_EQ(r.options.ranks_per_object, c.ranks_per_object) << shown;
  }
}

TEST(PprMapping, RefusesWhatItCannotGive) {
  struct Case {
    std::vector<std::string> args;
    CpuCounts counts;
    const char* what;
  };
  // Each row brings its own counts because the NUMA row needs a host with none: CpuCounts{1, 0, 4,
  // 4}. In the first row 2 ranks on each of 2 packages make 4, one short of -n 5; in the second, 1
  // on each of 2 hosts makes 2.
  const Case cases[] = {
      {{"-n", "5", "--map-by", "ppr:2:package", "p"}, kTwoPackages,
       "-n 5: more ranks than --map-by ppr:2:package gives (4 on 1 host) (--oversubscribe allows "
       "that)"},
      {{"-n", "5", "--map-by", "ppr:1:node", "-H", "a,b", "p"}, kTwoPackages,
       "-n 5: more ranks than --map-by ppr:1:node gives (2 on 2 hosts) (--oversubscribe allows "
       "that)"},
      {{"--map-by", "ppr:1:numa", "p"}, CpuCounts{1, 0, 4, 4},
       "--map-by ppr:1:numa: this host has no NUMA node to count"},
      {{"--map-by", "ppr:1:node", "--ppn", "2", "p"}, kTwoPackages,
       "--map-by ppr:1:node cannot be used with --ppn"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(parse_counted(c.args, c.counts), c.what)) << shown(c.args);
  }
  // A host whose CPUs cannot be counted refuses the counting ones only.
  EXPECT_TRUE(refused(parse({"--map-by", "ppr:1:core", "p"}),
                      "--map-by ppr:1:core: this host's CPUs cannot be counted here"));
  // ppr:N:node needs no CPU count, so it works without a counter: 3 ranks on the one host.
  EXPECT_EQ(parse({"--map-by", "ppr:3:node", "p"}).options.np, 3);
  // The same words as the first refused row plus --oversubscribe: the limit of 4 no longer stops 5
  // ranks. Only acceptance is checked.
  EXPECT_EQ(parse_counted({"-n", "5", "--oversubscribe", "--map-by", "ppr:2:package", "p"},
                          kTwoPackages)
                .exit_status,
            -1);
}

// Without -n: a rank per slot of the host list, per core of this host
// without one, per hardware thread with --use-hwthread-cpus.
TEST(DefaultRankCount, ComesFromSlotsOrThisHostsCpus) {
  struct Case {
    std::vector<std::string> args;
    int32_t np;
  };
  // The explicit count wins, then --ppn times the hosts, then slots, then this host's CPUs. An
  // entry without a number is one slot and repeated entries add up: a,a:3 gives 1 + 3 = 4. With
  // --ppn 3 and no host list the result is 3, not the 8 cores.
  const Case cases[] = {
      {{"p"}, 8},
      {{"--use-hwthread-cpus", "p"}, 16},
      {{"-H", "a:2,b:2", "p"}, 4},
      {{"-H", "a,b", "p"}, 2},
      {{"-H", "a,a:3", "p"}, 4},
      {{"--ppn", "3", "-H", "a,b", "p"}, 6},
      {{"--ppn", "3", "p"}, 3},
      {{"-n", "5", "p"}, 5},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse_counted(c.args, kTwoPackages);
    ASSERT_EQ(r.exit_status, -1) << shown(c.args) << r.err;
    EXPECT_EQ(r.options.np, c.np) << shown(c.args);
  }
  // A host file's slots count too.
  const ParseResult r = parse_counted({"--hostfile", "/h", "p"}, kTwoPackages,
                                      {{"/h", "a slots=3\nb:2\n"}});
  // The file mixes both spellings of a slot count, "a slots=3" and "b:2", and they add up to 5.
  EXPECT_EQ(r.options.np, 5) << r.err;
  // Ranks started by hand still need -n.
  EXPECT_TRUE(refused(parse_counted({"--external-ranks"}, kTwoPackages), "missing option --np"));
}

TEST(UseHwthreadCpus, MakesHardwareThreadsTheUnitOfBinding) {
  // No --bind-to is given here, so --cpus-per-rank leaves the unit to be chosen: hardware threads
  // with --use-hwthread-cpus, cores without it a few lines below.
  ParseResult r = parse_counted({"--use-hwthread-cpus", "--cpus-per-rank", "2", "p"}, kTwoPackages);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_TRUE(r.options.use_hwthread_cpus);
  EXPECT_EQ(r.options.bind_to, BindTo::kHwthread);
  r = parse_counted({"--cpus-per-rank", "2", "p"}, kTwoPackages);
  EXPECT_EQ(r.options.bind_to, BindTo::kCore);
  // An explicit --bind-to stays.
  r = parse_counted({"--use-hwthread-cpus", "--bind-to", "core", "-n", "2", "p"}, kTwoPackages);
  EXPECT_EQ(r.options.bind_to, BindTo::kCore);
}

TEST(Rankfile, ReadsLinesAndRefusesWithTheLine) {
  std::vector<RankfileLine> lines;
  // Lines are kept in file order, not rank order, and blanks around '=' do not matter. Rank 1
  // stands first in the text, so it is lines[0].
  ASSERT_EQ(parse_rankfile("# two hosts\n"
                           "rank 1=hostB slot=1:0\n"
                           "\n"
                           "rank 0 = hostA  slot = 0-2   # three cores\n"
                           "rank 2=hostA\n",
                           &lines),
            "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rank, 1);
  EXPECT_EQ(lines[0].host, "hostB");
  EXPECT_EQ(lines[0].slot, "1:0");
  EXPECT_EQ(lines[0].line, 2);
  EXPECT_EQ(lines[1].rank, 0);
  EXPECT_EQ(lines[1].host, "hostA");
  EXPECT_EQ(lines[1].slot, "0-2");
  // Leaving out slot= is allowed and gives an empty slot, which leaves the rank unbound. Writing
  // slot= with nothing after it is refused in the table below.
  EXPECT_EQ(lines[2].slot, "");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"rank 0=+n0 slot=1\n", "line 1: relative host '+n0' (+n, +e) is not supported: name the host"},
      {"rank 0=+e slot=1\n", "line 1: relative host '+e' (+n, +e) is not supported: name the host"},
      {"rank 0=a\nrank 0=b\n", "line 2: rank 0 is given twice"},
      {"host a\n", "line 1: not 'rank R=HOST slot=SLOTS': 'host'"},
      {"rank x=a\n", "line 1: not R=HOST with R a rank: 'x=a'"},
      {"rank -1=a\n", "line 1: not R=HOST with R a rank: '-1=a'"},
      {"rank 0=\n", "line 1: rank 0 has no host"},
      {"rank 0=a slot=\n", "line 1: slot='' is not N, N-M, a list of those, or P:LIST"},
      {"rank 0=a slot=2-1\n", "line 1: slot='2-1' is not N, N-M, a list of those, or P:LIST"},
      {"rank 0=a slot=0:1;1:1\n",
       "line 1: slot='0:1;1:1' is not N, N-M, a list of those, or P:LIST"},
      {"rank 0=a slot=1 slot=2\n", "line 1: a second slot="},
      {"rank 0=a cores=1\n", "line 1: not 'slot=SLOTS': 'cores=1'"},
      {"rank 0=-a\n", "line 1: bad host name '-a': begins with '-'"},
      {"# nothing\n", "no rank in the file"},
  };
  // lines still holds the entries of the good file and is reused for each case; only the returned
  // message is compared, not what a refused file leaves in it.
  for (const Case& c : cases) EXPECT_EQ(parse_rankfile(c.text, &lines), c.error) << c.text;
}

// Slots as CPUs: logical cores of the host, or of one package.
TEST(Rankfile, SlotsNameCpusByLogicalIndex) {
  // Package 0: cores {0,8} {1,9}; package 1: {2,10} {3,11}; core 3 not usable.
  const std::vector<CpuList> cores = {{0, 8}, {1, 9}, {2, 10}, {}};
  // The packages list usable CPUs only, so package 1 has just {2,10}. That is why slot 1:1 is told
  // its package has 1 core, while the host-wide slot 3 exists as an empty entry and gets a message
  // of its own, different from slot 4, which is past the end.
  const std::vector<CpuList> packages = {{0, 1, 8, 9}, {2, 10}};
  struct Case {
    const char* slot;
    const char* cpus;
    const char* error;
  };
  // A plain number indexes the host's cores and P:LIST counts cores within package P: 1:0 is the
  // first core of package 1, CPUs 2 and 10. The list 2,0 joins cores 2 and 0, and its text comes
  // out sorted as 0,2,8,10.
  const Case cases[] = {
      {"0", "0,8", nullptr},
      {"0-1", "0-1,8-9", nullptr},
      {"2,0", "0,2,8,10", nullptr},
      {"1:0", "2,10", nullptr},
      {"0:1", "1,9", nullptr},
      {"4", "", "slot=4: core 4, but this host has 4"},
      {"3", "", "slot=3: core 3 is not one this host lets zavare_run use"},
      {"1:1", "", "slot=1:1: core 1, but its package has 1"},
      {"2:0", "", "slot=2:0: package 2, but this host has 2"},
  };
  for (const Case& c : cases) {
    CpuList out;
    const std::string why = slot_cpus(c.slot, cores, packages, "core", &out);
    EXPECT_EQ(why, c.error == nullptr ? "" : c.error) << c.slot;
    if (c.error == nullptr) {
      EXPECT_EQ(cpu_list_text(out), c.cpus) << c.slot;
    }
  }
}

TEST(Rankfile, PlacesEveryRankOnItsLinesHost) {
  const std::map<std::string, std::string> files = {
      {"/rf", "rank 0=a slot=0\nrank 2=a slot=1\nrank 1=b slot=0:1\nrank 3=c\n"}};
  ParseResult r = parse_counted({"--rankfile", "/rf", "p"}, kTwoPackages, files);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  // Without -n the job size is the highest rank in the file plus one: 3 + 1 = 4. The '/gap' case
  // below shows the same, as ranks 0 and 2 make a job of 3 with rank 1 missing.
  EXPECT_EQ(r.options.np, 4);
  // A host's slots become the number of ranks the file puts there, so a has 2 for ranks 0 and 2.
  EXPECT_EQ(hosts_text(r.options), "a:2,b:1,c:1");
  // Indexed by rank, not by line: rank 1's "0:1" comes second although its line is third. Rank 3
  // has no slot and keeps an empty entry.
  EXPECT_EQ(r.options.rank_slots, (std::vector<std::string>{"0", "0:1", "1", ""}));
  const Placement p = place_ranks(r.options.np, r.options.hosts, "here", r.options.mapping);
  EXPECT_EQ(p.host_names, (std::vector<std::string>{"a", "b", "c"}));
  // Each entry is an index into host_names: ranks 0 and 2 are on a, rank 1 on b and rank 3 on c.
  EXPECT_EQ(p.rank_host, (std::vector<int>{0, 1, 0, 2}));
  // smp_id is the rank's position among those on its own host and smp_process is that host's rank
  // count. Rank 2 is the second of two on a, so it has 1 and 2.
  EXPECT_EQ(p.smp_id, (std::vector<int32_t>{0, 0, 1, 0}));
  EXPECT_EQ(p.smp_process, (std::vector<int32_t>{2, 1, 2, 1}));
  std::vector<int64_t> shares;
  // ranks_per_host has to agree with place_ranks on the same arguments; here the shares 2, 1 and 1
  // add up to the 4 ranks.
  for (const HostShare& s : ranks_per_host(r.options.np, r.options.hosts, "here", r.options.mapping)) {
    shares.push_back(s.ranks);
  }
  EXPECT_EQ(shares, (std::vector<int64_t>{2, 1, 1}));

  // -n 2 uses ranks 0 and 1 only; lines beyond are not used.
  r = parse_counted({"-n", "2", "--rankfile", "/rf", "p"}, kTwoPackages, files);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(hosts_text(r.options), "a:1,b:1");
  // Hosts listed by hand must hold the file's.
  r = parse_counted({"-H", "a,b,c,d", "--rankfile", "/rf", "p"}, kTwoPackages, files);
  EXPECT_EQ(r.exit_status, -1) << r.err;
  // d is listed but has no line, so it drops out, and a gets 2 slots from the file although -H
  // gave it one.
  EXPECT_EQ(hosts_text(r.options), "a:2,b:1,c:1");

  struct Case {
    std::vector<std::string> args;
    const char* what;
  };
  const Case cases[] = {
      {{"-n", "5", "--rankfile", "/rf", "p"},
       "--rankfile '/rf': no line for rank 4 (the job has 5 ranks)"},
      {{"-H", "a,b", "--rankfile", "/rf", "p"},
       "--rankfile '/rf': line 4: host 'c' is not in the host list"},
      {{"--rankfile", "/none", "p"}, "--rankfile '/none': open: No such file or directory"},
      {{"--rankfile", "/rf", "--bind-to", "core", "p"},
       "--rankfile binds every rank to its slots; it cannot be used with --bind-to or "
       "--cpus-per-rank"},
      {{"--rankfile", "/rf", "--map-by", "node", "p"},
       "--rankfile places every rank itself; it cannot be used with --map-by or --ppn"},
      {{"--rankfile", "/rf", "--ppn", "1", "p"},
       "--rankfile places every rank itself; it cannot be used with --map-by or --ppn"},
      {{"--rankfile", "", "p"}, "--rankfile: empty file name"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(parse_counted(c.args, kTwoPackages, files), c.what)) << shown(c.args);
  }
  // A gap below the last rank.
  EXPECT_TRUE(refused(parse_counted({"--rankfile", "/gap", "p"}, kTwoPackages,
                                    {{"/gap", "rank 0=a\nrank 2=a\n"}}),
                      "--rankfile '/gap': no line for rank 1 (the job has 3 ranks)"));
  // Errors inside the file name the file and the line; single-dash works.
  EXPECT_TRUE(refused(parse_counted({"-rankfile", "/bad", "p"}, kTwoPackages,
                                    {{"/bad", "rank 0=a\nrank 1=+n1\n"}}),
                      "--rankfile '/bad': line 2: relative host '+n1' (+n, +e) is not "
                      "supported: name the host"));
  // Inside a Slurm allocation the file's hosts must be its nodes.
  const EnvMap alloc = {{"SLURM_JOB_ID", "41"},
                        {"SLURM_JOB_NODELIST", "n[1-2]"},
                        {"SLURM_TASKS_PER_NODE", "2(x2)"}};
  EXPECT_TRUE(refused(parse_counted({"--rankfile", "/rf", "p"}, kTwoPackages, files, alloc),
                      "--rankfile '/rf': line 1: host 'a' is not in the allocation"));
  r = parse_counted({"--rankfile", "/n", "p"}, kTwoPackages, {{"/n", "rank 0=n2\nrank 1=n1\n"}},
                    alloc);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.np, 2);
  // The order follows the file, n2 before n1, not the node list. The job has 2 ranks from the
  // file's lines, not the 4 tasks the allocation offers.
  EXPECT_EQ(hosts_text(r.options), "n2:1,n1:1");
}

// ppr's block binding: N consecutive ranks share each object.
TEST(PprBinding, FillsEachObjectWithNRanks) {
  const std::vector<CpuList> packages = {{0, 1}, {2, 3}};
  std::vector<CpuList> out;
  // The last argument is the ranks per object. Rank r takes package r / 2, so ranks 0 and 1 share
  // CPUs 0-1 and ranks 2 and 3 share 2-3.
  ASSERT_EQ(bind_ranks(packages, BindTo::kPackage, 4, 1, false, &out, 2), "");
  std::vector<std::string> got;
  for (const CpuList& c : out) got.push_back(cpu_list_text(c));
  EXPECT_EQ(got, (std::vector<std::string>{"0-1", "0-1", "2-3", "2-3"}));
  // The packages needed are rounded up: 5 ranks at 2 each need 3. With oversubscribing allowed
  // below, rank 4 would take package 2, which wraps round to package 0 and CPUs 0-1.
  EXPECT_EQ(bind_ranks(packages, BindTo::kPackage, 5, 1, false, &out, 2),
            "5 ranks at 2 per package need 3 packages, but 2 can be used here (--oversubscribe "
            "shares them)");
  ASSERT_EQ(bind_ranks(packages, BindTo::kPackage, 5, 1, true, &out, 2), "");
  EXPECT_EQ(cpu_list_text(out[4]), "0-1");
  // Two ranks per core share it.
  ASSERT_EQ(bind_ranks({{0}, {1}}, BindTo::kCore, 4, 1, false, &out, 2), "");
  EXPECT_EQ(cpu_list_text(out[1]), "0");
  EXPECT_EQ(cpu_list_text(out[2]), "1");
}

TEST(JobMapText, OneBlockPerHostWithItsRanksAndBinding) {
  // MapBy::kNode deals the ranks out one host at a time: 0, 1, 2 to a, b, idle, then 3 and 4 to a
  // and b. The 2 ranks per host make room for 5 although each host lists one slot.
  const Placement round_robin =
      place_ranks(5, {{"a", 1, 0}, {"b", 1, 0}, {"idle", 1, 0}}, "here", {MapBy::kNode, 2, {}});
  MapBinding bound;
  bound.to = BindTo::kCore;
  bound.cpus_per_rank = 2;
  EXPECT_EQ(job_map_text(round_robin, round_robin.host_names, bound),
            "zavare_run: map: 5 ranks on 3 hosts, bound to 2 cores each\n"
            "zavare_run: map: host a: ranks 0,3 (2)\n"
            "zavare_run: map: host b: ranks 1,4 (2)\n"
            "zavare_run: map: host idle: rank 2 (1)\n");
  // With an empty host list the ranks run on the host named by the third argument, and a run of
  // consecutive ranks prints as a range, 0-2.
  const Placement block = place_ranks(3, {}, "here");
  EXPECT_EQ(job_map_text(block, {"here"}, MapBinding{}),
            "zavare_run: map: 3 ranks on 1 host, not bound\n"
            "zavare_run: map: host here: ranks 0-2 (3)\n");
  MapBinding ppr;
  ppr.to = BindTo::kPackage;
  ppr.ranks_per_object = 2;
  EXPECT_EQ(job_map_text(place_ranks(1, {}, "h"), {"h"}, ppr),
            "zavare_run: map: 1 rank on 1 host, bound 2 ranks per package\n"
            "zavare_run: map: host h: rank 0 (1)\n");
  Mapping given;
  // The mapping names a host index for each rank, so ranks 0 and 2 go to b and rank 1 to a,
  // whatever the order of the hosts.
  given.rank_host = {1, 0, 1};
  MapBinding slots;
  // Indexed by rank. Having slots here is enough for the heading to speak of the rank file,
  // although the binding unit is left at its default; rank 1's empty slot gets no line of its own.
  slots.rank_slots = {"0-2", "", "1:0"};
  EXPECT_EQ(job_map_text(place_ranks(3, {{"a", 1, 0}, {"b", 2, 0}}, "h", given), {"a", "b"}, slots),
            "zavare_run: map: 3 ranks on 2 hosts, bound by the rank file's slots (cores)\n"
            "zavare_run: map: host a: rank 1 (1)\n"
            "zavare_run: map: host b: ranks 0,2 (2)\n"
            "zavare_run: map:   rank 0: slot=0-2\n"
            "zavare_run: map:   rank 2: slot=1:0\n");
}

}  // namespace
}  // namespace zr
