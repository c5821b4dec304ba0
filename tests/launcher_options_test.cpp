/*
 * Runs the launcher's command-line parser in-process and checks the options it settles on or the
 * exact error it gives. Each parse test hands words, and where needed an environment map and a
 * file reader, to parse() and reads back a ParseResult. Its exit status is -1 when the job may go
 * ahead, 0 after help or version text and 2 for a usage error. Most tests are tables walked by one
 * loop, with hosts_text() and settled() flattening options into strings so that rows stay short.
 * The last tests check the arithmetic done on parsed options: how many ranks fit a descriptor
 * limit, and the default time limit for a job's size.
 */
#include "options.hpp"

#include "descriptor_budget.hpp"
#include "parse_command_line.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

// The hosts and slots options ended with, as "a:2,b:1".
std::string hosts_text(const Options& o) {
  std::string hosts;
  // The comma goes before every entry but the first, so an empty host list gives "", which is how
  // the tables below write "no hosts".
  for (const HostSlots& h : o.hosts) hosts += (hosts.empty() ? "" : ",") + h.host + ":" + std::to_string(h.slots);
  return hosts;
}

// Gives each option a value different from the default checked in
// DefaultsWhenOnlyTheRequiredAreGiven, so a value that never reaches its field shows up. A new
// option belongs in both tests.
TEST(ParseOptions, EveryOptionReachesItsField) {
  // Some values are picked for their form: "-7" begins with a dash yet must be taken as the value
  // of --id, "ssh -x" must stay one string, and the 0 given to --rank-timeout and --max-addrlen
  // must be kept as 0 and not taken for "not given".
  ParseResult r = parse({"-n", "8", "--hosts", "a,b:3", "--rsh", "ssh -x",
                         "--bind", "10.1.2.3", "--rank-timeout", "0", "--id", "-7",
                         "--debugger-tables", "--aggregation", "--linger",
                         "2.5", "--walltime", "30", "--report", "out.json",
                         "--max-addrlen", "0", "-x", "A=1", "--tag-output",
                         "--agent", "/opt/z/zavare_agent", "--stdin", "all",
                         "--wdir", "/srv", "--launcher", "rsh",
                         "--oversubscribe", "--no-pmi", "./prog", "arg"});
  // -1 means that parsing neither failed nor printed help, so the caller should go on. It is an
  // ASSERT because the fields checked below mean nothing after a refusal.
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const Options& o = r.options;
  EXPECT_EQ(o.np, 8);
  ASSERT_EQ(o.hosts.size(), 2u);
  EXPECT_EQ(o.hosts[0].host, "a");
  // "a" was written without a count, and a host without one has one slot.
  EXPECT_EQ(o.hosts[0].slots, 1);
  EXPECT_EQ(o.hosts[1].host, "b");
  EXPECT_EQ(o.hosts[1].slots, 3);
  EXPECT_EQ(o.rsh, "ssh -x");
  EXPECT_EQ(o.bind, "10.1.2.3");
  EXPECT_EQ(o.rank_timeout, 0);
  EXPECT_EQ(o.id, -7);
  EXPECT_TRUE(o.debugger_tables);
  EXPECT_TRUE(o.aggregation);
  EXPECT_DOUBLE_EQ(o.linger, 2.5);
  EXPECT_DOUBLE_EQ(o.walltime, 30);
  EXPECT_EQ(o.report, "out.json");
  EXPECT_EQ(o.max_addrlen, 0);
  EXPECT_EQ(o.env_pass, (std::vector<std::string>{"A=1"}));
  EXPECT_TRUE(o.tag_output);
  EXPECT_EQ(o.agent, "/opt/z/zavare_agent");
  EXPECT_EQ(o.stdin_rank, kStdinAll);
  EXPECT_EQ(o.wdir, "/srv");
  EXPECT_EQ(o.launcher, Launcher::kRsh);
  EXPECT_TRUE(o.oversubscribe);
  EXPECT_FALSE(o.pmi);
  // --no-pmi switches off both services, although its name mentions only one; --mpi none in the
  // next test does the same.
  EXPECT_FALSE(o.pmix);
  EXPECT_EQ(o.command, (std::vector<std::string>{"./prog", "arg"}));
}

// Covers the three flags that --mpi and --no-pmi settle between them: which of the two services
// are offered, and whether PMIx was asked for by name.
TEST(ParseOptions, MpiTypesChooseTheServices) {
  struct Case {
    std::vector<std::string> args;
    // `asked` is true only where --mpi pmix was written out. The default and "all" offer PMIx
    // without setting it, and the last row shows that it stays true even when --no-pmi then turns
    // the service itself off.
    bool pmi1, pmix, asked;
  };
  const Case cases[] = {
      {{"-n1", "p"}, true, true, false},
      {{"-n1", "--mpi", "all", "p"}, true, true, false},
      {{"-n1", "--mpi", "pmi1", "p"}, true, false, false},
      {{"-n1", "--mpi", "pmix", "p"}, false, true, true},
      {{"-n1", "--mpi", "none", "p"}, false, false, false},
      {{"-n1", "--mpi", "pmix", "--no-pmi", "p"}, false, false, true},
  };
  for (const Case& c : cases) {
    // Adds the row's words to every failure reported inside this iteration, so the checks below
    // need no message of their own.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseResult r = parse(c.args);
    ASSERT_EQ(r.exit_status, -1) << r.err;
    EXPECT_EQ(r.options.pmi, c.pmi1);
    EXPECT_EQ(r.options.pmix, c.pmix);
    EXPECT_EQ(r.options.pmix_asked, c.asked);
  }
}

// Pins what a field holds when its option is absent. For rank_timeout, linger and walltime that is
// -1, which no command line can ask for since negative values are refused; code reading them can
// therefore tell "not given" from an explicit value. For id it is 0, which --id refuses for the
// same effect.
TEST(ParseOptions, DefaultsWhenOnlyTheRequiredAreGiven) {
  // The attached form --np=1 is used here, so it is covered as well as the separate form used in
  // most other tests.
  ParseResult r = parse({"--np=1", "prog"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  const Options& o = r.options;
  EXPECT_EQ(o.np, 1);
  EXPECT_TRUE(o.hosts.empty());
  EXPECT_EQ(o.rsh, "ssh");
  EXPECT_EQ(o.bind, "");
  EXPECT_EQ(o.rank_timeout, -1);
  EXPECT_EQ(o.id, 0);
  EXPECT_FALSE(o.debugger_tables);
  EXPECT_FALSE(o.aggregation);
  EXPECT_EQ(o.linger, -1);
  EXPECT_EQ(o.walltime, -1);
  EXPECT_EQ(o.report, "");
  EXPECT_EQ(o.max_addrlen, 64 * 1024);
  EXPECT_TRUE(o.env_pass.empty());
  EXPECT_FALSE(o.tag_output);
  EXPECT_EQ(o.agent, "");
  EXPECT_EQ(o.stdin_rank, 0);
  EXPECT_EQ(o.wdir, "");
  // With neither hosts nor an allocation the launcher settles on kLocal. When hosts are given
  // without --launcher it stays kAuto, as the allocation tests below show.
  EXPECT_EQ(o.launcher, Launcher::kLocal);
  EXPECT_FALSE(o.oversubscribe);
  EXPECT_TRUE(o.pmi);
}

// Checks the number of ranks, the hosts and the program together, because a misread -np would
// typically shift a word from one of them into another: "-np 4 p" read as -n with the value "p"
// would leave 4 as the program.
TEST(ParseOptions, SpellingsOfOtherLaunchers) {
  struct Case {
    std::vector<std::string> args;
    int32_t np;
    const char* hosts;
    std::vector<std::string> command;
  };
  // The second row repeats -np and the later value wins. The -H and --host rows show that both
  // fill the same list as --hosts, with the value separate, attached ("-Ha") or after an equals
  // sign. In the last two rows parsing has already stopped, at the program or at "--", so -np 4
  // lands in the command and np stays 2.
  const Case cases[] = {
      {{"-np", "4", "p"}, 4, "", {"p"}},
      {{"-np", "4", "-np", "5", "p"}, 5, "", {"p"}},
      {{"--hosts", "a", "-np", "2", "p"}, 2, "a:1", {"p"}},
      {{"-n", "2", "-H", "a,b:2", "p"}, 2, "a:1,b:2", {"p"}},
      {{"-n", "2", "-Ha", "p"}, 2, "a:1", {"p"}},
      {{"-n", "2", "--host", "a:3", "p"}, 2, "a:3", {"p"}},
      {{"-n", "2", "--host=a", "p"}, 2, "a:1", {"p"}},
      // After the program, -np is the program's.
      {{"-n", "2", "p", "-np", "4"}, 2, "", {"p", "-np", "4"}},
      {{"-n", "2", "--", "-np", "4"}, 2, "", {"-np", "4"}},
  };
  for (const Case& c : cases) {
    // The qualifier is needed: the variable being declared is already in scope in its own
    // initializer and hides the function of the same name.
    const std::string shown = zr::shown(c.args);
    ParseResult r = parse(c.args);
    ASSERT_EQ(r.exit_status, -1) << shown << r.err;
    EXPECT_EQ(r.options.np, c.np) << shown;
    EXPECT_EQ(hosts_text(r.options), c.hosts) << shown;
    EXPECT_EQ(r.options.command, c.command) << shown;
  }
}

// What a parse settled, in one line, to compare spellings by.
std::string settled(const ParseResult& r) {
  // A refused parse is told by its status and message, which can never equal an accepted one,
  // whose text begins with "np=".
  if (r.exit_status != -1) return "exit " + std::to_string(r.exit_status) + ": " + r.err;
  const Options& o = r.options;
  // Only the fields added here are compared. A spelling that sets some other field, such as linger
  // or report, would pass the equivalence test below whatever it did, so a row for such an option
  // needs its field added to this text first.
  std::string text = "np=" + std::to_string(o.np) + " hosts=";
  for (const HostSlots& h : o.hosts) text += h.host + ":" + std::to_string(h.slots) + ",";
  text += " wdir=" + o.wdir + " x=";
  for (const std::string& e : o.env_pass) text += e + ",";
  // The enums are written as their integer values; these only have to agree between two parses in
  // the same run, so reordering an enum does not break the tests.
  text += " env=" + std::to_string(static_cast<int>(o.env_export)) + ":";
  for (const std::string& n : o.env_list) text += n + ",";
  text += std::string(" tag=") + (o.tag_output ? "1" : "0") + " v=" + (o.verbose ? "1" : "0") +
          " ppn=" + std::to_string(o.mapping.ppn) + " bind=" +
          std::to_string(static_cast<int>(o.bind_to)) + ":" + std::to_string(o.cpus_per_rank) +
          " launcher=" + std::to_string(static_cast<int>(o.launcher)) + " rsh=" + o.rsh +
          " command=";
  for (const std::string& w : o.command) text += w + " ";
  return text;
}

// Parses each spelling borrowed from other launchers and its long form, and requires both to
// settle the same options. The expected result is never written out; it is whatever the long form
// gives, which the other tests pin down.
TEST(ParseOptions, SingleDashFormsMeanTheirLongForms) {
  // This is a writable array and not a pointer to a literal, because mkstemp replaces the six X's
  // in place. The string copy below must therefore come after the call.
  char path[] = "/tmp/zavare_dash_hosts_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The text is six bytes long: a, colon, 2, newline, b, newline. A short write would leave a host
  // file that still parses but names other hosts, so the count is checked.
  ASSERT_EQ(write(fd, "a:2\nb\n", 6), 6);
  close(fd);
  const std::string file = path;
  // Both spellings of a row are parsed against this same map, so "-x HOME" resolves to the same
  // value on each side and does not depend on the environment the test runs in.
  const EnvMap env = {{"HOME", "/home/u"}};
  struct Case {
    std::vector<std::string> single;
    std::vector<std::string> long_form;
  };
  // Rows leave out the program unless it matters. -genv takes either two words, "A" and "1 2", or
  // one, "A=1"; -mca always takes two and becomes a variable, so "btl" with "self,tcp" turns into
  // OMPI_MCA_btl=self,tcp. The borrowed launcher names are translated too: ssh means rsh and fork
  // means local for -launcher and -bootstrap, whereas --launcher itself refuses "ssh". Single
  // letters may be run together, so -vn3 is -v and -n 3.
  const Case cases[] = {
      {{"-np", "3"}, {"--np", "3"}},
      {{"-n", "3"}, {"--np", "3"}},
      {{"-n", "3", "-hosts", "a,b:2"}, {"--np", "3", "--hosts", "a,b:2"}},
      {{"-n", "3", "-host", "a:2"}, {"--np", "3", "--host", "a:2"}},
      {{"-n", "3", "-H", "a:2"}, {"--np", "3", "--hosts", "a:2"}},
      {{"-n", "3", "-hostfile", file}, {"--np", "3", "--hostfile", file}},
      {{"-n", "3", "-machinefile", file}, {"--np", "3", "--hostfile", file}},
      {{"-n", "3", "-f", file}, {"--np", "3", "--hostfile", file}},
      {{"-n", "3", "-wdir", "/srv"}, {"--np", "3", "--wdir", "/srv"}},
      {{"-n", "4", "-ppn", "2"}, {"--np", "4", "--ppn", "2"}},
      {{"-n", "4", "-npernode", "2"}, {"--np", "4", "--ppn", "2"}},
      {{"-n", "4", "--npernode", "2"}, {"--np", "4", "--ppn", "2"}},
      {{"-n", "4", "-N", "2"}, {"--np", "4", "--ppn", "2"}},
      {{"-n", "3", "-launcher", "ssh"}, {"--np", "3", "--launcher", "rsh"}},
      {{"-n", "3", "-bootstrap", "rsh"}, {"--np", "3", "--launcher", "rsh"}},
      {{"-n", "3", "-bootstrap=fork"}, {"--np", "3", "--launcher", "local"}},
      {{"-n", "3", "--bootstrap", "ssh"}, {"--np", "3", "--launcher=rsh"}},
      {{"-n", "3", "-launcher", "local"}, {"--np", "3", "--launcher", "local"}},
      {{"-n", "3", "-bootstrap-exec", "/bin/rsh"}, {"--np", "3", "--rsh", "/bin/rsh"}},
      {{"-n", "4", "--cpus-per-proc", "2"}, {"--np", "4", "--cpus-per-rank", "2"}},
      {{"-n", "4", "-cpus-per-proc", "3"}, {"--np", "4", "--cpus-per-rank", "3"}},
      {{"-n", "3", "-wd", "/srv"}, {"--np", "3", "--wdir", "/srv"}},
      {{"-n", "3", "-genv", "A", "1 2"}, {"--np", "3", "-x", "A=1 2"}},
      {{"-n", "3", "-genv", "A=1"}, {"--np", "3", "-x", "A=1"}},
      {{"-n", "3", "-env", "A", "1", "-x", "HOME"}, {"--np", "3", "-x", "A=1", "-x", "HOME"}},
      {{"-n", "3", "-mca", "btl", "self,tcp"}, {"--np", "3", "-x", "OMPI_MCA_btl=self,tcp"}},
      {{"-n", "3", "--mca", "pml", "ob1", "-x", "A=1"},
       {"--np", "3", "-x", "OMPI_MCA_pml=ob1", "-x", "A=1"}},
      {{"--allow-run-as-root", "-n", "3", "-allow-run-as-root"}, {"--np", "3"}},
      {{"-n", "3", "-genvall"}, {"--np", "3", "--env", "all"}},
      {{"-n", "3", "-envall"}, {"--np", "3", "--env=all"}},
      {{"-n", "3", "-genvnone"}, {"--np", "3", "--env", "none"}},
      {{"-n", "3", "-envnone"}, {"--np", "3", "--env", "none"}},
      {{"-n", "3", "-genvlist", "A,B"}, {"--np", "3", "--env", "A,B"}},
      {{"-n", "3", "-envlist", "A"}, {"--np", "3", "--env", "A"}},
      {{"-n", "3", "-tag-output", "-l"}, {"--np", "3", "--tag-output"}},
      {{"-n", "3", "-prepend-rank"}, {"--np", "3", "--tag-output"}},
      {{"-n", "3", "-v"}, {"--np", "3", "--verbose"}},
      {{"-vn3"}, {"--np", "3", "--verbose"}},
      {{"-n", "3", "-hosts=a"}, {"--np", "3", "--hosts=a"}},
      // The program's own words are its own.
      {{"-n", "3", "p", "-hosts", "x"}, {"--np", "3", "p", "-hosts", "x"}},
      {{"-n", "3", "--", "-hosts", "x"}, {"--np", "3", "--", "-hosts", "x"}},
      // A value that looks like a word is a value.
      {{"-n", "3", "-wdir", "-hosts"}, {"--np", "3", "--wdir", "-hosts"}},
  };
  for (const Case& c : cases) {
    const std::string shown = zr::shown(c.single);
    std::vector<std::string> single = c.single, long_form = c.long_form;
    // A last word of "x" marks the rows that already carry a program and its arguments; every
    // other row gets the program "p" on both sides. A new row whose own last value is "x" would be
    // left without a program and refused.
    if (single.back() != "x") {
      single.push_back("p");
      long_form.push_back("p");
    }
    const ParseResult a = parse(single, env);
    // Comparing the two texts is not enough: if both spellings were refused with the same message,
    // such as a missing program, they would match. This check demands that the borrowed spelling
    // is accepted.
    EXPECT_EQ(a.exit_status, -1) << shown << a.err;
    EXPECT_EQ(settled(a), settled(parse(long_form, env))) << shown;
  }
  // The rows with a host file read it while they are parsed, so the file has to outlive the whole
  // loop. The checks in the loop are EXPECTs, which do not return, so a mismatch still reaches
  // this line.
  unlink(path);
}

// A batch script that reads "-hosts" as -h must not report a job that never
// ran as a success: unknown words of one dash are refused, never help.
TEST(ParseOptions, UnknownSingleDashWordsAreRefusedNamingTheClosestOption) {
  struct Case {
    std::vector<std::string> args;
    const char* what;
  };
  // Suggestions name the long option even though a single dash was typed. Errors found after a
  // borrowed spelling has been translated name the option it was translated to: "-genv 1A v" is
  // reported under -x, "-genvlist A,1B" under --env, and "--mca b-tl self" as the variable
  // OMPI_MCA_b-tl, whose dash no variable name may have. A missing value is noticed before that,
  // so there the message keeps the word that was typed.
  const Case cases[] = {
      {{"-n1", "-hots", "a", "p"}, "unrecognized option '-hots'; did you mean '--hosts'?"},
      {{"-n1", "-hostfiles", "f", "p"},
       "unrecognized option '-hostfiles'; did you mean '--hostfile'?"},
      {{"-n1", "-help-me", "p"}, "unrecognized option '-help-me'; did you mean '--help'?"},
      {{"-n1", "-wdirs", "/", "p"}, "unrecognized option '-wdirs'; did you mean '--wdir'?"},
      {{"-n1", "-nprocs", "2", "p"}, "unrecognized option '-nprocs'; did you mean '--np'?"},
      // Far from every option: no guess.
      {{"-n1", "---", "p"}, "unrecognized option '---'"},
      {{"-n1", "-zqxk", "p"}, "unrecognized option '-zqxk'"},
      {{"-n1", "-gpu", "p"}, "unrecognized option '-gpu'"},
      // Other launchers' words without a counterpart are named as theirs.
      {{"-n1", "-genv"}, "option '-genv' requires a name and a value"},
      {{"-n1", "-genvlist"}, "option '-genvlist' requires an argument"},
      {{"-n1", "-mca", "btl"}, "option '-mca' requires a name and a value"},
      {{"-n1", "-N"}, "option '-N' requires an argument"},
      {{"-n1", "-bootstrap"}, "option '-bootstrap' requires an argument"},
      {{"-n1", "-bootstrap", "lsf", "p"},
       "-bootstrap: 'lsf' is not supported: not one of ssh, rsh, slurm, fork, local, auto"},
      {{"-n1", "-launcher=manual", "p"},
       "-launcher: 'manual' is not supported: not one of ssh, rsh, slurm, fork, local, auto"},
      {{"-n1", "--mca"}, "option '--mca' requires a name and a value"},
      {{"-n1", "--mca", "b-tl", "self", "p"}, "-x: not a variable name: 'OMPI_MCA_b-tl'"},
      {{"-n1", "-genvlist", "A,1B", "p"},
       "--env: not 'all', 'none' or a list of variable names: bad name '1B'"},
      {{"-n1", "--env", "A,,B", "p"},
       "--env: not 'all', 'none' or a list of variable names: bad name ''"},
      {{"-n1", "--env", "ZAVARE_RANK", "p"}, "--env: zavare_run sets ZAVARE_RANK itself"},
      {{"-n1", "-genv", "1A", "v", "p"}, "-x: not a variable name: '1A'"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(parse(c.args), c.what)) << shown(c.args);
  }
}

// -x NAME takes the value from the environment handed to parse(), while -x NAME=VALUE brings its
// own and ignores the one in the environment, as PATH shows.
TEST(ParseOptions, PassedVariablesResolveAgainstTheGivenEnvironment) {
  // EMPTY is set but blank and must still be passed, as "EMPTY="; UNSET is absent from the map.
  // The two cases are easy to confuse when a lookup returns an empty string for both.
  const EnvMap env = {{"HOME", "/home/u"}, {"EMPTY", ""}, {"PATH", "/bin"}};
  // "A=1=2" must come through whole: the name ends at the first equals sign and the second belongs
  // to the value. "-xB=" has its value attached to the letter and passes B as an empty string.
  ParseResult r = parse({"-n1", "-x", "HOME", "-x", "EMPTY", "-x", "UNSET",
                         "-x", "A=1=2", "-x", "PATH=/opt/bin", "-xB=", "-x",
                         "HOME", "p"},
                        env);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  // A repeated name keeps its first place and takes the later value; an
  // unset one passes nothing.
  EXPECT_EQ(r.options.env_pass,
            (std::vector<std::string>{"HOME=/home/u", "EMPTY=", "A=1=2",
                                      "PATH=/opt/bin", "B="}));
}

// The target may be a rank number or one of two words, which become special values in the same
// field.
TEST(ParseOptions, StdinTargets) {
  struct Case {
    const char* value;
    int32_t rank;
  };
  // With -n 4 the highest rank is 3, so the second row sits on the upper bound;
  // ErrorsNameTheProblemAndExit2 has "4" refused for the same number of ranks. 0 is also the
  // default, so the first row alone would not show that the option is read.
  const Case cases[] = {{"0", 0}, {"3", 3}, {"all", kStdinAll}, {"none", kStdinNone}};
  for (const Case& c : cases) {
    ParseResult r = parse({"-n", "4", "--stdin", c.value, "p"});
    ASSERT_EQ(r.exit_status, -1) << c.value << r.err;
    EXPECT_EQ(r.options.stdin_rank, c.rank) << c.value;
  }
}

TEST(ParseOptions, OptionsStopAtTheProgram) {
  // The program's own options, even ones zavare_run knows, are its own.
  ParseResult r = parse({"-n2", "prog", "-n", "5", "--hosts", "x", "--help"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.np, 2);
  EXPECT_TRUE(r.options.hosts.empty());
  EXPECT_EQ(r.options.command,
            (std::vector<std::string>{"prog", "-n", "5", "--hosts", "x",
                                      "--help"}));

  // "--" ends the options and is itself dropped from the command. It allows a program whose name
  // begins with a dash, and the "--np" behind it is then just an argument.
  r = parse({"-n", "3", "--", "-prog", "--np"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.command, (std::vector<std::string>{"-prog", "--np"}));
}

// "--rank-t" and "--deb" each fit only one long option and are accepted for it. Adding an option
// with the same beginning would make them ambiguous, as "--h" is in ErrorsNameTheProblemAndExit2.
TEST(ParseOptions, UniqueAbbreviationsAndRepeatsLastWins) {
  ParseResult r = parse({"--rank-t", "9", "--np", "2", "--np", "4", "--deb",
                         "prog"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.rank_timeout, 9);
  EXPECT_EQ(r.options.np, 4);
  EXPECT_TRUE(r.options.debugger_tables);
}

// --timeout is mpirun's job limit; the ranks' silence limit has its own
// name. MPIEXEC_TIMEOUT stands in for a command line that sets no limit.
TEST(ParseOptions, JobTimeLimitFromOptionsOrMpiexecTimeout) {
  struct Case {
    std::vector<std::string> args;
    EnvMap env;
    double walltime;
  };
  const EnvMap env3 = {{"MPIEXEC_TIMEOUT", "3"}};
  // --timeout and --walltime set the same limit, so whichever comes last decides. 0 means no limit
  // and is stored as -1; it also cancels an earlier value and, in the row with env3, keeps the
  // variable from stepping in. --rank-timeout is a different limit, so MPIEXEC_TIMEOUT=3 still
  // applies beside it. An empty variable counts as unset.
  const Case cases[] = {
      {{"--timeout", "1.5"}, {}, 1.5},
      {{"--walltime", "2"}, {}, 2},
      {{"--timeout", "0"}, {}, -1},
      {{"--walltime", "0"}, {}, -1},
      {{"--timeout", "4", "--walltime", "5"}, {}, 5},
      {{"--walltime", "5", "--timeout", "4"}, {}, 4},
      {{"--walltime", "5", "--timeout", "0"}, {}, -1},
      {{}, env3, 3},
      {{}, {{"MPIEXEC_TIMEOUT", "0.25"}}, 0.25},
      {{}, {{"MPIEXEC_TIMEOUT", "0"}}, -1},
      {{}, {{"MPIEXEC_TIMEOUT", ""}}, -1},
      {{"--timeout", "7"}, env3, 7},
      {{"--walltime", "7"}, env3, 7},
      {{"--timeout", "0"}, env3, -1},
      {{"--rank-timeout", "7"}, env3, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The part every row shares is appended after the row's own options, since options behind the
    // program "p" would no longer be read as the launcher's.
    args.insert(args.end(), {"-n", "1", "p"});
    ParseResult r = parse(args, c.env);
    ASSERT_EQ(r.exit_status, -1) << shown(args) << " " << r.err;
    EXPECT_DOUBLE_EQ(r.options.walltime, c.walltime) << shown(args);
    // Only the row made of --rank-timeout 7 may change this field. Expecting -1 in all the others
    // shows that the job's limit never ends up in the ranks' limit.
    EXPECT_EQ(r.options.rank_timeout, c.args.size() == 2 && c.args[0] == "--rank-timeout"
                                          ? 7
                                          : -1)
        << shown(args);
  }
  // The variable is held to the same form as the options, but the message names the variable,
  // since the user typed no option that could be blamed.
  EXPECT_TRUE(refused(parse({"-n", "1", "p"}, {{"MPIEXEC_TIMEOUT", "soon"}}),
                      "MPIEXEC_TIMEOUT: not a number of seconds: 'soon'"));
  // A command line that sets the limit does not read the variable at all.
  EXPECT_EQ(parse({"--timeout", "1", "-n", "1", "p"}, {{"MPIEXEC_TIMEOUT", "soon"}}).exit_status,
            -1);
}

TEST(ParseOptions, BoundaryValuesAccepted) {
  struct Case {
    std::vector<std::string> args;
  };
  // Most rows hold the last value that is still accepted; several have their refused neighbour in
  // ErrorsNameTheProblemAndExit2, such as 178956971 for -n and 1073741825 for --max-addrlen.
  // Change a bound in both places. The forms ".5" and "1." show that digits are needed on only one
  // side of the point.
  const Case cases[] = {
      {{"-n", "178956970", "p"}},
      {{"-n", "1", "--rank-timeout", "2147483647", "p"}},
      {{"-n", "1", "--id", "-2147483648", "p"}},
      {{"-n", "1", "--id", "2147483647", "p"}},
      {{"-n", "1", "--max-addrlen", "1073741824", "p"}},
      {{"-n", "1", "--linger", "0", "p"}},
      {{"-n", "1", "--linger", ".5", "p"}},
      {{"-n", "1", "--linger", "1.", "p"}},
      {{"-n", "1", "--walltime", "0.001", "p"}},
      {{"-n", "1", "--walltime", "1000000000", "p"}},
      {{"-n", "1", "--bind", "0.0.0.0", "p"}},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    EXPECT_EQ(r.exit_status, -1) << c.args[2] << " " << r.err;
  }
}

// Compares whole messages, so rewording one in the parser means changing its row here.
TEST(ParseOptions, ErrorsNameTheProblemAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  // Range and syntax messages for -n, --np and -np repeat the spelling that was typed, while -H
  // and --host are reported as --hosts. A number too long for any integer type is "out of range",
  // not "not an integer", and a --linger of 1 followed by 400 zeros, beyond what a double can
  // hold, is treated alike. --stdin is checked against the number of ranks: -n4 allows 0 to 3.
  // Seconds are plain decimals, so "1e3" and "inf" are refused. A host name may not begin with a
  // dash, which a remote shell would read as an option.
  const Case cases[] = {
      {{"prog"}, "missing option --np"},
      {{"-n", "2"}, "missing program"},
      {{"-n", "2", "--"}, "missing program"},
      {{"-n", "0", "p"}, "-n: out of range (1 to 178956970): '0'"},
      {{"--np", "-3", "p"}, "--np: out of range (1 to 178956970): '-3'"},
      {{"-n", "178956971", "p"},
       "-n: out of range (1 to 178956970): '178956971'"},
      {{"-n", "99999999999999999999", "p"},
       "-n: out of range (1 to 178956970): '99999999999999999999'"},
      {{"-n", "4x", "p"}, "-n: not an integer: '4x'"},
      {{"-n", " 4", "p"}, "-n: not an integer: ' 4'"},
      {{"-n", "+4", "p"}, "-n: not an integer: '+4'"},
      {{"-n", "", "p"}, "-n: not an integer: ''"},
      {{"-n"}, "option requires an argument -- 'n'"},
      {{"--np"}, "option '--np' requires an argument"},
      {{"-n", "1", "--timeout"}, "option '--timeout' requires an argument"},
      {{"-y", "p"}, "unrecognized option '-y'"},
      {{"-yV", "p"}, "unrecognized option '-yV'"},
      {{"-np"}, "option '-np' requires an argument"},
      {{"-np", "p"}, "-np: not an integer: 'p'"},
      {{"-np", "0", "p"}, "-np: out of range (1 to 178956970): '0'"},
      {{"-n1", "-H"}, "option requires an argument -- 'H'"},
      {{"-n1", "--host"}, "option '--hosts' requires an argument"},
      {{"-n1", "-x"}, "option requires an argument -- 'x'"},
      {{"-n1", "-x", "1A", "p"}, "-x: not a variable name: '1A'"},
      {{"-n1", "-x", "=v", "p"}, "-x: not a variable name: ''"},
      {{"-n1", "-x", "A-B=1", "p"}, "-x: not a variable name: 'A-B'"},
      {{"-n1", "-x", "ZAVARE_RANK=3", "p"}, "-x: zavare_run sets ZAVARE_RANK itself"},
      {{"-n1", "-x", "PMI_FD", "p"}, "-x: zavare_run sets PMI_FD itself"},
      {{"-n4", "--stdin", "4", "p"}, "--stdin: out of range (0 to 3): '4'"},
      {{"-n4", "--stdin", "-1", "p"}, "--stdin: out of range (0 to 3): '-1'"},
      {{"-n4", "--stdin", "some", "p"},
       "--stdin: not a rank, 'all' or 'none': 'some'"},
      {{"-n1", "--launcher", "ssh", "p"},
       "--launcher: not one of auto, local, rsh, slurm: 'ssh'"},
      {{"-n1", "--launcher", "slurm", "p"},
       "--launcher slurm: not inside a Slurm allocation (SLURM_JOB_ID or "
       "SLURM_JOB_NODELIST is not set)"},
      {{"-n1", "--agent", "bin/zavare_agent", "p"},
       "--agent: not an absolute path: 'bin/zavare_agent'"},
      {{"-n1", "--wdir", "", "p"}, "--wdir: empty directory name"},
      {{"-n1", "--hosts", "-oProxyCommand=x", "p"},
       "--hosts: bad host name '-oProxyCommand=x': begins with '-'"},
      {{"-n1", "-H", "a,-b", "p"}, "--hosts: bad host name '-b': begins with '-'"},
      {{"-n1", "--frobnicate", "p"}, "unrecognized option '--frobnicate'"},
      {{"-n1", "--frob=3", "p"}, "unrecognized option '--frob'"},
      {{"-n1", "--h", "p"},
       "option '--h' is ambiguous; possibilities: '--hosts' '--host' "
       "'--hostfile' '--help'"},
      {{"-n1", "--help=yes", "p"}, "option '--help' doesn't allow an argument"},
      {{"-n1", "--aggr=1", "p"},
       "option '--aggregation' doesn't allow an argument"},
      {{"-n1", "--rank-timeout", "-1", "p"},
       "--rank-timeout: out of range (0 to 2147483647): '-1'"},
      {{"-n1", "--rank-timeout", "1.5", "p"}, "--rank-timeout: not an integer: '1.5'"},
      {{"-n1", "--timeout", "-1", "p"},
       "--timeout: not a number of seconds: '-1'"},
      {{"-n1", "--timeout", "1000000001", "p"},
       "--timeout: out of range (0 to 1000000000 seconds): '1000000001'"},
      {{"-n1", "--id", "0", "p"}, "--id: must not be 0"},
      {{"-n1", "--id", "2147483648", "p"},
       "--id: out of range (-2147483648 to 2147483647): '2147483648'"},
      {{"-n1", "--id", "0x10", "p"}, "--id: not an integer: '0x10'"},
      {{"-n1", "--max-addrlen", "1073741825", "p"},
       "--max-addrlen: out of range (0 to 1073741824): '1073741825'"},
      {{"-n1", "--linger", "-1", "p"},
       "--linger: not a number of seconds: '-1'"},
      {{"-n1", "--linger", "1e3", "p"},
       "--linger: not a number of seconds: '1e3'"},
      {{"-n1", "--linger", "inf", "p"},
       "--linger: not a number of seconds: 'inf'"},
      {{"-n1", "--linger", ".", "p"}, "--linger: not a number of seconds: '.'"},
      {{"-n1", "--linger", "1.2.3", "p"},
       "--linger: not a number of seconds: '1.2.3'"},
      {{"-n1", "--linger", "1000000001", "p"},
       "--linger: out of range (0 to 1000000000 seconds): '1000000001'"},
      {{"-n1", "--linger", "1" + std::string(400, '0'), "p"},
       "--linger: out of range (0 to 1000000000 seconds): '1" +
           std::string(400, '0') + "'"},
      {{"-n1", "--bind", "localhost", "p"},
       "--bind: not an IPv4 address: 'localhost'"},
      {{"-n1", "--bind", "1.2.3", "p"}, "--bind: not an IPv4 address: '1.2.3'"},
      {{"-n1", "--bind", "::1", "p"}, "--bind: not an IPv4 address: '::1'"},
      {{"-n1", "--mpi", "pmi2", "p"}, "--mpi: 'pmi2' is not one of pmi1, pmix, all, none"},
      {{"-n1", "--rsh", " ", "p"}, "--rsh: empty command"},
      {{"-n1", "--report", "", "p"}, "--report: empty file name"},
      {{"-n1", "--hosts", "a,,b", "p"},
       "--hosts: empty entry in host list 'a,,b'"},
      {{"-n1", "--hosts", "a:0", "p"},
       "--hosts: slot count of 'a' is not a positive integer: '0'"},
      {{"-n1", "--hosts", "a", "--hostfile", "f", "p"},
       "--hosts and --hostfile cannot be used together"},
      {{"-n1", "--hostfile", "/nonexistent/hosts", "p"},
       "--hostfile '/nonexistent/hosts': open: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(parse(c.args), c.what)) << shown(c.args);
  }
}

// Ties the help text to the parser: an option dropped from the text fails here by name. The list
// is kept by hand, so a new option has to be added to it.
TEST(ParseOptions, HelpDocumentsEveryOptionAndTheDefaultTimeLimit) {
  for (const char* flag : {"-h", "--help"}) {
    // Help wins over what follows, even a missing --np.
    ParseResult r = parse({flag, "--bogus"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* opt :
         {"-n, --np N", "-np N", "-H, --hosts LIST", "--host ",
          "-f, --hostfile FILE", "HOST slots=SLOTS", "--launcher WAY", "--env WHAT",
          "-v, --verbose", "-genv NAME VALUE", "-machinefile",
          "--agent PATH", "--oversubscribe", "-x NAME[=VALUE]", "--wdir DIR",
          "--stdin R", "--tag-output", "--no-pmi", "--rsh CMD",
          "--bind ADDR", "--timeout S", "--rank-timeout S", "--id N", "--debugger-tables",
          "--aggregation", "--linger S", "--walltime S", "--report FILE",
          "--max-addrlen BYTES", "-u, --unbuffered", "--buffered", "-h, --help",
          "-V, --version"}) {
      EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
    // The rule is checked as words here and as a number at the end of the loop. For 1024 ranks on
    // one host N/20 is 51.2, rounded up to 52, and with the 10 in front that makes 62, so the text
    // must contain "(62 for 1024 ranks".
    EXPECT_NE(r.out.find("10 + N/20 rounded up, plus 10"), std::string::npos);
    for (const char* rule :
         {"The job succeeds when every rank either finalized and exited 0, or never\n"
          "connected and exited 0; a rank that connected and exited without\n"
          "finalizing fails.",
          "PMI_FD, PMI_RANK and PMI_SIZE", "zavare_agent", "SLURM_NTASKS",
          "SLURM_TASKS_PER_NODE"}) {
      EXPECT_NE(r.out.find(rule), std::string::npos) << rule;
    }
    // The stated example must be what the rule computes.
    EXPECT_NE(r.out.find("(" + std::to_string(default_timeout(1024, false)) +
                         " for 1024 ranks"),
              std::string::npos);
  }
}

TEST(ParseOptions, Version) {
  ParseResult r = parse({"-V"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  // "zavare_run " is 11 characters and the newline one more, so a length above 12 means that at
  // least one character of version stands between them. Being an ASSERT, it also keeps back()
  // below from being called on an empty string.
  ASSERT_GT(r.out.size(), 12u);
  EXPECT_EQ(r.out.rfind("zavare_run ", 0), 0u);
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so the output is exactly one line and a script
  // can read it as such.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(parse({"--version"}).out, r.out);
}

// Gives each test a host file of its own under a unique name. SetUp() creates it empty, the test
// fills it with write() before parsing, and TearDown() removes it whether or not the test passed.
class HostfileOption : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavare_hostfile_XXXXXX";
    const int fd = mkostemp(tmpl, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    // The name is only known once mkostemp has filled in the template. The descriptor is already
    // closed by then; write() opens the file again by this path.
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  // Replaces the whole content, since mode "w" truncates. Inside the fixture's tests this name
  // hides the system call of the same name. A failed ASSERT returns from this function only, so
  // the calling test would go on with the file as it was.
  void write(const std::string& text) {
    FILE* f = fopen(path_.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string path_;
};

TEST_F(HostfileOption, ReadsTheFile) {
  // One text covers what the format allows besides plain entries: a comment line, a blank line,
  // leading spaces and a comment behind a host. node2 has no count and gets one slot.
  write("# cluster\nnode1:2\n\n  node2  # spare\n");
  ParseResult r = parse({"-n", "3", "--hostfile", path_, "prog"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  ASSERT_EQ(r.options.hosts.size(), 2u);
  EXPECT_EQ(r.options.hosts[0].host, "node1");
  EXPECT_EQ(r.options.hosts[0].slots, 2);
  EXPECT_EQ(r.options.hosts[1].host, "node2");
  EXPECT_EQ(r.options.hosts[1].slots, 1);
}

TEST_F(HostfileOption, BadLineNamesFileAndLine) {
  // The comment on the second line is there for the count: the reported line must be 3, the line
  // in the file as an editor shows it, and not 2, the second host entry.
  write("node1\n# fine\nnode2:x\n");
  ParseResult r = parse({"-n", "3", "--hostfile", path_, "prog"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            usage_error("--hostfile '" + path_ +
                        "': line 3: slot count of 'node2' is not a positive "
                        "integer: 'x'"));
}

// mpirun's max_slots: a ceiling on a host's ranks that --oversubscribe,
// which only lifts the slots, does not raise.
TEST_F(HostfileOption, MaxSlotsIsACeilingPerHost) {
  // a has one slot and a ceiling of 2; b has one slot and no ceiling. Ranks beyond the two slots
  // go round the hosts again, so -n 4 puts two on each and just fits, while the fifth rank would
  // be the third on a.
  write("a slots=1 max_slots=2\nb slots=1\n");
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  };
  // The refused rows reach three ranks on a in different ways: by going round again, with and
  // without --oversubscribe, by --ppn 3, which fills a first, and by --map-by node, which deals
  // six ranks out evenly as 3 and 3.
  const Case cases[] = {
      {{"-n", "4", "--hostfile", path_, "p"}, nullptr},  // 2 on a, 2 on b
      {{"-n", "5", "--hostfile", path_, "p"},
       "-n 5: host 'a' would get 3 ranks, more than its max_slots=2"},
      {{"-n", "5", "--oversubscribe", "--hostfile", path_, "p"},
       "-n 5: host 'a' would get 3 ranks, more than its max_slots=2"},
      {{"-n", "3", "--ppn", "3", "--hostfile", path_, "p"},
       "-n 3: host 'a' would get 3 ranks, more than its max_slots=2"},
      {{"-n", "6", "--map-by", "node", "--hostfile", path_, "p"},
       "-n 6: host 'a' would get 3 ranks, more than its max_slots=2"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    if (c.error == nullptr) {
      EXPECT_EQ(r.exit_status, -1) << shown(c.args) << r.err;
      ASSERT_EQ(r.options.hosts.size(), 2u);
      EXPECT_EQ(r.options.hosts[0].max_slots, 2);
    } else {
      EXPECT_TRUE(refused(r, c.error)) << shown(c.args);
    }
  }
}

TEST(ParseOptions, InsideASlurmAllocation) {
  // "2(x3)" is Slurm's short form for two tasks on each of three nodes, so the allocation has 6
  // slots. SLURM_NTASKS is deliberately 5, a different number, so that the rows can tell which of
  // the two the default -n came from: 5 with the variable and 6, the slots, without it.
  const EnvMap alloc = {{"SLURM_JOB_ID", "41"},
                        {"SLURM_JOB_NODELIST", "n[1-3]"},
                        {"SLURM_TASKS_PER_NODE", "2(x3)"},
                        {"SLURM_NTASKS", "5"}};
  EnvMap no_ntasks = alloc;
  no_ntasks.erase("SLURM_NTASKS");
  EnvMap broken = alloc;
  broken["SLURM_JOB_NODELIST"] = "n[1-";
  struct Case {
    EnvMap env;
    std::vector<std::string> args;
    Launcher launcher;
    int32_t np;
    const char* hosts;
    const char* error;  // nullptr: accepted
  };
  // An allocation is a firm limit: -n 7 on its 6 slots is refused unless --oversubscribe is given.
  // In the rows with an error, launcher, np and hosts are only placeholders, since the loop moves
  // on before comparing them.
  const Case cases[] = {
      {alloc, {"p"}, Launcher::kSlurm, 5, "n1:2,n2:2,n3:2", nullptr},
      {no_ntasks, {"p"}, Launcher::kSlurm, 6, "n1:2,n2:2,n3:2", nullptr},
      {alloc, {"-n", "6", "p"}, Launcher::kSlurm, 6, "n1:2,n2:2,n3:2", nullptr},
      {alloc, {"--launcher", "slurm", "-n1", "p"}, Launcher::kSlurm, 1,
       "n1:2,n2:2,n3:2", nullptr},
      {alloc, {"-n", "7", "--oversubscribe", "p"}, Launcher::kSlurm, 7,
       "n1:2,n2:2,n3:2", nullptr},
      // A host list or an explicit launcher sets the allocation aside.
      {alloc, {"-n", "2", "-H", "a", "p"}, Launcher::kAuto, 2, "a:1", nullptr},
      {alloc, {"-n", "2", "--launcher", "local", "p"}, Launcher::kLocal, 2, "",
       nullptr},
      {alloc, {"-n", "2", "--external-ranks"}, Launcher::kLocal, 2, "", nullptr},
      {{}, {"-n", "2", "-H", "a", "p"}, Launcher::kAuto, 2, "a:1", nullptr},
      {alloc, {"-n", "7", "p"}, Launcher::kSlurm, 0, "",
       "7 ranks are more than the allocation's 6 slots (--oversubscribe "
       "allows that)"},
      // A host list given by hand without -n: a rank per slot, as mpirun.
      {alloc, {"-H", "a", "p"}, Launcher::kAuto, 1, "a:1", nullptr},
      {alloc, {"--launcher", "slurm", "-H", "a", "p"}, Launcher::kAuto, 0, "",
       "--launcher slurm takes the hosts from the allocation; it cannot be "
       "used with --hosts or --hostfile"},
      {broken, {"p"}, Launcher::kAuto, 0, "",
       "SLURM_JOB_NODELIST='n[1-': unclosed '[' in 'n[1-'"},
  };
  for (const Case& c : cases) {
    const std::string shown = zr::shown(c.args);
    ParseResult r = parse(c.args, c.env);
    if (c.error != nullptr) {
      EXPECT_TRUE(refused(r, c.error)) << shown;
      continue;
    }
    ASSERT_EQ(r.exit_status, -1) << shown << r.err;
    EXPECT_EQ(r.options.launcher, c.launcher) << shown;
    EXPECT_EQ(r.options.np, c.np) << shown;
    EXPECT_EQ(hosts_text(r.options), c.hosts) << shown;
    // The job id is expected only where the allocation is really used; rows that set it aside make
    // no claim about the field.
    if (c.launcher == Launcher::kSlurm) {
      EXPECT_EQ(r.options.allocation.job_id, "41") << shown;
    }
  }
}

// A PBS, LSF or Grid Engine allocation stands in for a host list: the
// hosts, their slots and the default -n come from it; a host list given
// by hand, Slurm's allocation and --launcher local set it aside.
TEST(ParseOptions, InsideABatchAllocation) {
  // Stands in for the file system, so the node files need not exist on the machine running the
  // tests. Any path but the two known ones fails with the message the "/gone" row expects to find
  // inside the parser's own.
  const ReadFile read = [](const std::string& path, std::string* text, std::string* error) {
    if (path == "/nodes") {
      *text = "t4n1\nt4n1\nt4n2\nt4n2\nt4n3\nt4n3\n";
      return true;
    }
    // In this format a line is a host, its slots and two further columns, so g1 gets 3 slots and
    // g2 one. The "/nodes" text above has no counts: a host is listed once per slot, and t4n1 on
    // two lines means two slots.
    if (path == "/pe") {
      *text = "g1 3 all.q@g1 UNDEFINED\ng2 1 all.q@g2 UNDEFINED\n";
      return true;
    }
    *error = "open: No such file or directory";
    return false;
  };
  const EnvMap pbs = {{"PBS_NODEFILE", "/nodes"}, {"PBS_JOBID", "7.server"}};
  const EnvMap sge = {{"PE_HOSTFILE", "/pe"}};
  const EnvMap lsf = {{"LSB_MCPU_HOSTS", "l1 2 l2 2"}};
  // Both systems' variables are set here, and Slurm's must win. No tasks per node are given, so
  // each of its two nodes counts as one slot and the default -n is 2, which cannot be mistaken for
  // the 6 of the PBS file.
  EnvMap pbs_in_slurm = pbs;
  pbs_in_slurm["SLURM_JOB_ID"] = "41";
  pbs_in_slurm["SLURM_JOB_NODELIST"] = "n[1-2]";
  // Holds the variables of all three batch systems at once. Its row expects LSF's hosts, which
  // fixes the order of preference; the three host lists share no name, so the result shows plainly
  // which one was read.
  EnvMap every = pbs;
  every.insert(sge.begin(), sge.end());
  every.insert(lsf.begin(), lsf.end());
  struct Case {
    EnvMap env;
    std::vector<std::string> args;
    Launcher launcher;
    int32_t np;
    const char* hosts;
    // The variable the hosts were taken from. It is empty when the allocation was set aside, and
    // also under Slurm, whose allocation is recorded elsewhere in the options.
    const char* source;
    const char* error;  // nullptr: accepted
  };
  // Without -n the ranks fill the slots, but --ppn 1 on three hosts gives 3 and not 6. --launcher
  // rsh keeps the hosts and only fixes how they are reached, whereas --launcher local drops them.
  // The errors name the variable and then the file or the value that was wrong.
  const Case cases[] = {
      {pbs, {"p"}, Launcher::kAuto, 6, "t4n1:2,t4n2:2,t4n3:2", "PBS_NODEFILE", nullptr},
      {pbs, {"-n", "4", "p"}, Launcher::kAuto, 4, "t4n1:2,t4n2:2,t4n3:2", "PBS_NODEFILE", nullptr},
      {pbs, {"--launcher", "rsh", "p"}, Launcher::kRsh, 6, "t4n1:2,t4n2:2,t4n3:2", "PBS_NODEFILE",
       nullptr},
      {sge, {"p"}, Launcher::kAuto, 4, "g1:3,g2:1", "PE_HOSTFILE", nullptr},
      {lsf, {"p"}, Launcher::kAuto, 4, "l1:2,l2:2", "LSB_MCPU_HOSTS", nullptr},
      {every, {"p"}, Launcher::kAuto, 4, "l1:2,l2:2", "LSB_MCPU_HOSTS", nullptr},
      {pbs, {"-n", "7", "--oversubscribe", "p"}, Launcher::kAuto, 7, "t4n1:2,t4n2:2,t4n3:2",
       "PBS_NODEFILE", nullptr},
      {pbs, {"--ppn", "1", "p"}, Launcher::kAuto, 3, "t4n1:2,t4n2:2,t4n3:2", "PBS_NODEFILE",
       nullptr},
      // Set aside.
      {pbs, {"-n", "2", "-H", "a,b", "p"}, Launcher::kAuto, 2, "a:1,b:1", "", nullptr},
      {pbs, {"-n", "2", "--launcher", "local", "p"}, Launcher::kLocal, 2, "", "", nullptr},
      {pbs, {"-n", "2", "--external-ranks"}, Launcher::kLocal, 2, "", "", nullptr},
      {pbs_in_slurm, {"p"}, Launcher::kSlurm, 2, "n1:1,n2:1", "", nullptr},
      {pbs, {"-n", "7", "p"}, Launcher::kAuto, 0, "", "",
       "7 ranks are more than the allocation's 6 slots (--oversubscribe allows that)"},
      {{{"PBS_NODEFILE", "/gone"}}, {"p"}, Launcher::kAuto, 0, "", "",
       "PBS_NODEFILE /gone: cannot read: open: No such file or directory"},
      {{{"LSB_MCPU_HOSTS", "l1 2 -oProxyCommand=x 1"}}, {"p"}, Launcher::kAuto, 0, "", "",
       "LSB_MCPU_HOSTS='l1 2 -oProxyCommand=x 1': bad host name '-oProxyCommand=x': begins "
       "with '-'"},
  };
  for (const Case& c : cases) {
    const std::string shown = zr::shown(c.args);
    ParseResult r = parse(c.args, c.env, read);
    if (c.error != nullptr) {
      EXPECT_TRUE(refused(r, c.error)) << shown;
      continue;
    }
    ASSERT_EQ(r.exit_status, -1) << shown << r.err;
    EXPECT_EQ(r.options.launcher, c.launcher) << shown;
    EXPECT_EQ(r.options.np, c.np) << shown;
    EXPECT_EQ(hosts_text(r.options), c.hosts) << shown;
    EXPECT_EQ(r.options.batch_source, c.source) << shown;
  }
}

// One function gives the descriptors a number of ranks needs, the other the most ranks that fit a
// limit. The loops check that they are exact inverses, so the advice given to users and the actual
// check cannot drift apart.
TEST(DescriptorBudget, NeededAndMaximumAgree) {
  // 256 is the fixed part of the need, so 0, 256 and 257 lie where no rank or hardly one fits;
  // there the result must be 0 and not negative.
  for (int64_t limit : {0, 256, 257, 1024, 4096, 1048576}) {
    for (StdinFeed feed : {StdinFeed::kNone, StdinFeed::kOne, StdinFeed::kAll}) {
      for (bool pmi : {false, true}) {
        for (int64_t agents : {0, 3}) {
          const int64_t most = max_local_ranks(limit, feed, pmi, agents);
          EXPECT_GE(most, 0);
          // A result of 0 is left out because the fixed part alone may exceed the limit: with a
          // limit of 0, even no ranks need 256.
          if (most > 0) {
            EXPECT_LE(descriptors_needed(most, feed, pmi, agents), limit);
          }
          // The answer must also be the largest one: a single rank more has to go over the limit.
          // This holds for a result of 0 as well.
          EXPECT_GT(descriptors_needed(most + 1, feed, pmi, agents), limit)
              << limit << " " << static_cast<int>(feed) << pmi << agents;
        }
      }
    }
  }
  // The per-rank costs: connection, PMI socket, two output pipes, stdin.
  EXPECT_EQ(descriptors_needed(10, StdinFeed::kNone, true, 0), 256 + 40);
  // Without PMI a rank costs 3, its connection and two output pipes, and feeding one rank's stdin
  // adds a single descriptor for the whole job: 256 + 30 + 1. With kAll every rank has a stdin
  // pipe, so the next line counts 5 per rank, and each of its 2 agents adds 4.
  EXPECT_EQ(descriptors_needed(10, StdinFeed::kOne, false, 0), 256 + 30 + 1);
  EXPECT_EQ(descriptors_needed(10, StdinFeed::kAll, true, 2), 256 + 50 + 8);
  // Simulated ranks are only their connections.
  EXPECT_EQ(descriptors_needed(16384, StdinFeed::kNone, false, 0, true), 256 + 16384);
  EXPECT_EQ(max_local_ranks(20000, StdinFeed::kNone, false, 0, true), 20000 - 256);
}

TEST(DescriptorBudget, OversizedJobsAreRefusedWithTheBoundInWords) {
  struct Case {
    std::vector<std::string> args;
    int64_t hard_limit;
    std::string error;  // empty: fits
    // The most descriptors the host lets any process have. With -1, the value for rows that leave
    // it out, the message advises raising the limit however high the need is.
    int64_t nr_open = -1;
  };
  // By default a rank costs 4 plus 257 for the job: 262079 ranks need 1048573 of 1048576, and one
  // more would need 1048577. With --output-filename it is 6, so 639 ranks need 4091 of 4096. In
  // "a,b,a" host a has two of three slots: 333 full rounds give it 666 ranks and the thousandth
  // makes 667, which at 5 each plus 260 need 3595. The budget is applied to the fullest host, not
  // to the whole job.
  const Case cases[] = {
      {{"-n", "262079", "p"}, 1048576, ""},
      // Advice no one can follow is not given.
      {{"-n", "100000000", "p"},
       1048576,
       "-n 100000000: at most 262079 ranks with the descriptor limit 1048576 "
       "(4 per rank, plus 257); it needs 400000257 descriptors, more than this host allows "
       "any process (1048576 in /proc/sys/fs/nr_open): the job is too large for this host",
       1048576},
      {{"-n", "300000", "p"},
       1048576,
       "-n 300000: at most 262079 ranks with the descriptor limit 1048576 (4 per rank, plus "
       "257); raise the hard limit to 1200257 (as root: ulimit -Hn 1200257) to run this job",
       2000000},
      // --output-filename's copies are two files more per rank; the files
      // the ranks write themselves are not held.
      {{"-n", "1000", "--output-filename", "d", "p"},
       4096,
       "-n 1000: at most 639 ranks with the descriptor limit 4096 (6 per rank, plus 257); "
       "raise the hard limit to 6257 (as root: ulimit -Hn 6257) to run this job"},
      {{"-n", "959", "--output-files-only", "d", "p"}, 4096, ""},
      {{"-n", "16384", "--external-ranks"}, 20000, ""},
      {{"-n", "20000", "--external-ranks"},
       20000,
       "-n 20000: at most 19744 ranks with the descriptor limit 20000 (1 per rank, plus 256); "
       "raise the hard limit to 20256 (as root: ulimit -Hn 20256) to run this job"},
      {{"-n", "100000000", "p"},
       1048576,
       "-n 100000000: at most 262079 ranks with the descriptor limit 1048576 "
       "(4 per rank, plus 257); raise the hard limit to 400000257 (as root: "
       "ulimit -Hn 400000257) to run this job"},
      {{"-n", "178956970", "--stdin", "none", "--no-pmi", "p"},
       1024,
       "-n 178956970: at most 256 ranks with the descriptor limit 1024 (3 per "
       "rank, plus 256); raise the hard limit to 536871166 (as root: ulimit "
       "-Hn 536871166) to run this job"},
      {{"-n", "1000", "--stdin", "all", "-H", "a,b,a", "p"},
       2048,
       "-n 1000: 667 ranks on host 'a', at most 357 ranks per host with the "
       "descriptor limit 2048 (5 per rank, plus 260); raise the hard limit to "
       "3595 (as root: ulimit -Hn 3595) to run this job"},
      {{"-n", "1000", "-H", "a,b,a", "p"}, 4096, ""},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    ASSERT_EQ(r.exit_status, -1) << r.err;
    // The command line itself is accepted in every row; the size is judged afterwards, from the
    // parsed options and limits passed in as arguments, so the result does not depend on the
    // machine running the test. An empty string means that the job fits.
    EXPECT_EQ(check_descriptor_budget(r.options, c.hard_limit, c.nr_open), c.error) << c.args[1];
  }
}

TEST(DefaultTimeout, GrowsWithTheJobAndNeverStarvesHeartbeats) {
  struct Case {
    int32_t np;
    bool multi_host;
    int32_t seconds;
  };
  // The rule is 10 + np/20 rounded up, plus 10 with several hosts. 20 and 21 ranks lie on both
  // sides of a rounding step: 20/20 is 1 and gives 11, 21/20 rounds up to 2 and gives 12. 64 gives
  // 10 + 4. With no ranks only the fixed 10 seconds remain.
  const Case cases[] = {
      {1, false, 11},     {20, false, 11},   {21, false, 12},
      {64, false, 14},    {1024, false, 62}, {1024, true, 72},
      {0, false, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_timeout(c.np, c.multi_host), c.seconds)
        << c.np << " " << c.multi_host;
  }
  // The largest possible count guards the arithmetic: rounding up by first adding 19 to np in 32
  // bits would overflow here. The limit must still be positive and larger than the one for half as
  // many ranks.
  const int32_t max = std::numeric_limits<int32_t>::max();
  EXPECT_GT(default_timeout(max, true), default_timeout(max / 2, true));
  EXPECT_GT(default_timeout(max, true), 0);
}

}  // namespace
}  // namespace zr
