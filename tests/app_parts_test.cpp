// The command line of MPMD jobs and of the mapping and binding options:
// which part gets which ranks, program, variables and directory, and the
// errors that name the part or the allocation's numbers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.hpp"
#include "parse_command_line.hpp"

namespace zr {
namespace {

// Each part as "np:command words|variables|wdir".
std::string parts_of(const Options& o) {
  std::string out;
  for (const AppPart& a : o.parts) {
    if (!out.empty()) out += " ; ";
    out += std::to_string(a.np) + ":";
    for (size_t i = 0; i < a.command.size(); ++i) out += (i ? " " : "") + a.command[i];
    out += "|";
    for (size_t i = 0; i < a.env_pass.size(); ++i) out += (i ? "," : "") + a.env_pass[i];
    out += "|" + a.wdir;
  }
  return out;
}

TEST(AppParts, PartsTheirRanksAndTheirOwnOptions) {
  const EnvMap env = {{"HOME_VAR", "h"}};
  struct Case {
    std::vector<std::string> args;
    int32_t np;
    const char* parts;
  };
  const Case cases[] = {
      {{"-n", "3", "p", "a"}, 3, "3:p a||"},
      {{"-n", "2", "ocean", "-v", ":", "-n", "6", "atmos"}, 8, "2:ocean -v|| ; 6:atmos||"},
      {{"-x", "A=1", "--wdir", "/w", "-n", "1", "a", ":", "-np", "2", "-x", "B=2", "-x",
        "HOME_VAR", "--wdir", "/v", "b", "-n", "x", ":", "--np=3", "--wdir=/u", "c"},
       6, "1:a|| ; 2:b -n x|B=2,HOME_VAR=h|/v ; 3:c||/u"},
      // Hydra's -env NAME VALUE, and -wdir, for one part.
      {{"-n", "1", "a", ":", "-n", "2", "-env", "B", "two words", "-wdir", "/v", "b"}, 3,
       "1:a|| ; 2:b|B=two words|/v"},
      // An option word after the program is the program's.
      {{"-n", "1", "a", "--wdir", "/x", ":", "-n", "1", "b"}, 2, "1:a --wdir /x|| ; 1:b||"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args, env);
    ASSERT_EQ(r.exit_status, -1) << r.err;
    EXPECT_EQ(r.options.np, c.np);
    EXPECT_EQ(parts_of(r.options), c.parts);
    EXPECT_EQ(r.options.command, r.options.parts[0].command);
  }
  // Options before the first program are the job's, for every part.
  ParseResult r = parse({"-x", "A=1", "--wdir", "/w", "-n", "1", "a", ":", "-n", "1", "b"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.env_pass, std::vector<std::string>{"A=1"});
  EXPECT_EQ(r.options.wdir, "/w");
}

TEST(AppParts, ErrorsNameThePart) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"-n", "1", "a", ":"}, "part 2: missing program after ':'"},
      {{"-n", "1", "a", ":", "-n", "1", "b", ":", ":"}, "part 3: missing program after ':'"},
      {{"-n", "1", ":", "b"}, "part 1: missing program before ':'"},
      {{"-n", "1", "a", ":", "b"}, "part 2 (b): missing -n"},
      {{"a", ":", "-n", "1", "b"}, "part 1 (a): missing -n"},
      {{"-n", "1", "a", ":", "-n", "0", "b"}, "part 2: -n: out of range (1 to 178956970): '0'"},
      {{"-n", "1", "a", ":", "-n", "two", "b"}, "part 2: -n: not an integer: 'two'"},
      {{"-n", "1", "a", ":", "-n"}, "part 2: option '-n' requires an argument"},
      {{"-n", "1", "a", ":", "--bind-to", "core", "b"},
       "part 2: '--bind-to' cannot be given for one part (only -n, -x, -env, --wdir and --hosts)"},
      {{"-n", "1", "a", ":", "-n", "1", "-env", "A"},
       "part 2: option '-env' requires a name and a value"},
      {{"-n", "1", "a", ":", "-n", "1", "-env", "ZAVARE_ID", "3", "b"},
       "part 2: -x: zavare_run sets ZAVARE_ID itself"},
      {{"-n", "1", "a", ":", "-n", "1", "--hosts", "x:0", "b"},
       "part 2: --hosts: slot count of 'x' is not a positive integer: '0'"},
      {{"--launcher", "slurm", "-n", "1", "a", ":", "-n", "1", "-hosts", "x", "b"},
       "a part's --hosts cannot be used with --launcher slurm"},
      {{"-n", "1", "a", ":", "-n", "1", "-x", "ZAVARE_RANK=1", "b"},
       "part 2: -x: zavare_run sets ZAVARE_RANK itself"},
      {{"-n", "1", "a", ":", "-n", "1", "--wdir=", "b"}, "part 2: --wdir: empty directory name"},
      {{"-n", "178956970", "a", ":", "-n", "1", "b"},
       "the parts' 178956971 ranks are more than 178956970"},
      {{"--map-by", "core", "-n", "1", "a"}, "--map-by: not one of slot, node: 'core'"},
      {{"--ppn", "0", "-n", "1", "a"}, "--ppn: out of range (1 to 178956970): '0'"},
      {{"--bind-to", "socket", "-n", "1", "a"},
       "--bind-to: not one of none, hwthread, core, l3cache, numa, package: 'socket'"},
      {{"--bind-to", "none", "--cpus-per-rank", "2", "-n", "1", "a"},
       "--cpus-per-rank cannot be used with --bind-to none"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(parse(c.args), c.error)) << shown(c.args);
  }
}

TEST(AppParts, CpusPerRankAloneBindsToCores) {
  ParseResult r = parse({"--cpus-per-rank", "2", "-n", "1", "a"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.bind_to, BindTo::kCore);
  EXPECT_EQ(r.options.cpus_per_rank, 2);
  r = parse({"--bind-to", "package", "--cpus-per-rank", "2", "-n", "1", "a"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.bind_to, BindTo::kPackage);
}

TEST(AppParts, PpnInsideASlurmAllocation) {
  const EnvMap alloc = {{"SLURM_JOB_ID", "41"},
                        {"SLURM_JOB_NODELIST", "n[1-3]"},
                        {"SLURM_TASKS_PER_NODE", "2(x2),1"},
                        {"SLURM_NTASKS", "5"}};
  struct Case {
    std::vector<std::string> args;
    int32_t np;         // accepted with this many ranks
    const char* error;  // or refused
  };
  const Case cases[] = {
      {{"--ppn", "1", "p"}, 3, nullptr},
      {{"--ppn", "1", "-n", "2", "p"}, 2, nullptr},
      {{"--ppn", "2", "--oversubscribe", "p"}, 6, nullptr},
      {{"--map-by", "node", "-n", "5", "p"}, 5, nullptr},
      {{"-n", "2", "a", ":", "-n", "3", "b"}, 5, nullptr},
      {{"--ppn", "2", "p"}, 0,
       "--ppn 2: node 'n3' has 1 task in the allocation (--oversubscribe allows more)"},
      {{"--ppn", "1", "-n", "4", "p"}, 0,
       "4 ranks are more than --ppn 1 on the allocation's 3 nodes (3) (--oversubscribe "
       "allows that)"},
      {{"-n", "2", "a", ":", "-n", "4", "b"}, 0,
       "6 ranks are more than the allocation's 5 slots (--oversubscribe allows that)"},
  };
  for (const Case& c : cases) {
    const std::string shown = zr::shown(c.args);
    ParseResult r = parse(c.args, alloc);
    if (c.error != nullptr) {
      EXPECT_TRUE(refused(r, c.error)) << shown;
      continue;
    }
    ASSERT_EQ(r.exit_status, -1) << shown << r.err;
    EXPECT_EQ(r.options.np, c.np) << shown;
    EXPECT_EQ(r.options.launcher, Launcher::kSlurm) << shown;
  }
}

}  // namespace
}  // namespace zr
