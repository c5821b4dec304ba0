#include "options.hpp"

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

ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zavare_run");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data());
}

std::string usage_error(const std::string& what) {
  return "zavare_run: " + what +
         "\nTry 'zavare_run --help' for more information.\n";
}

TEST(ParseOptions, EveryOptionReachesItsField) {
  ParseResult r = parse({"-n", "8", "--hosts", "a,b:3", "--rsh", "ssh -x",
                         "--bind", "10.1.2.3", "--timeout", "0", "--id", "-7",
                         "--debugger-tables", "--aggregation", "--linger",
                         "2.5", "--walltime", "30", "--report", "out.json",
                         "--max-addrlen", "0", "./prog", "arg"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const Options& o = r.options;
  EXPECT_EQ(o.np, 8);
  ASSERT_EQ(o.hosts.size(), 2u);
  EXPECT_EQ(o.hosts[0].host, "a");
  EXPECT_EQ(o.hosts[0].slots, 1);
  EXPECT_EQ(o.hosts[1].host, "b");
  EXPECT_EQ(o.hosts[1].slots, 3);
  EXPECT_EQ(o.rsh, "ssh -x");
  EXPECT_EQ(o.bind, "10.1.2.3");
  EXPECT_EQ(o.timeout, 0);
  EXPECT_EQ(o.id, -7);
  EXPECT_TRUE(o.debugger_tables);
  EXPECT_TRUE(o.aggregation);
  EXPECT_DOUBLE_EQ(o.linger, 2.5);
  EXPECT_DOUBLE_EQ(o.walltime, 30);
  EXPECT_EQ(o.report, "out.json");
  EXPECT_EQ(o.max_addrlen, 0);
  EXPECT_EQ(o.command, (std::vector<std::string>{"./prog", "arg"}));
}

TEST(ParseOptions, DefaultsWhenOnlyTheRequiredAreGiven) {
  ParseResult r = parse({"--np=1", "prog"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  const Options& o = r.options;
  EXPECT_EQ(o.np, 1);
  EXPECT_TRUE(o.hosts.empty());
  EXPECT_EQ(o.rsh, "ssh");
  EXPECT_EQ(o.bind, "");
  EXPECT_EQ(o.timeout, -1);
  EXPECT_EQ(o.id, 0);
  EXPECT_FALSE(o.debugger_tables);
  EXPECT_FALSE(o.aggregation);
  EXPECT_EQ(o.linger, -1);
  EXPECT_EQ(o.walltime, -1);
  EXPECT_EQ(o.report, "");
  EXPECT_EQ(o.max_addrlen, 64 * 1024);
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

  r = parse({"-n", "3", "--", "-prog", "--np"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.command, (std::vector<std::string>{"-prog", "--np"}));
}

TEST(ParseOptions, UniqueAbbreviationsAndRepeatsLastWins) {
  ParseResult r = parse({"--time", "9", "--np", "2", "--np", "4", "--deb",
                         "prog"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.timeout, 9);
  EXPECT_EQ(r.options.np, 4);
  EXPECT_TRUE(r.options.debugger_tables);
}

TEST(ParseOptions, BoundaryValuesAccepted) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"-n", "178956970", "p"}},
      {{"-n", "1", "--timeout", "2147483647", "p"}},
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

TEST(ParseOptions, ErrorsNameTheProblemAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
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
      {{"-x", "p"}, "invalid option -- 'x'"},
      {{"-xV", "p"}, "invalid option -- 'x'"},
      {{"-n1", "--frobnicate", "p"}, "unrecognized option '--frobnicate'"},
      {{"-n1", "--frob=3", "p"}, "unrecognized option '--frob'"},
      {{"-n1", "--h", "p"},
       "option '--h' is ambiguous; possibilities: '--hosts' '--hostfile' "
       "'--help'"},
      {{"-n1", "--help=yes", "p"}, "option '--help' doesn't allow an argument"},
      {{"-n1", "--aggr=1", "p"},
       "option '--aggregation' doesn't allow an argument"},
      {{"-n1", "--timeout", "-1", "p"},
       "--timeout: out of range (0 to 2147483647): '-1'"},
      {{"-n1", "--timeout", "1.5", "p"}, "--timeout: not an integer: '1.5'"},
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
      {{"-n1", "--walltime", "0", "p"},
       "--walltime: out of range (more than 0 to 1000000000 seconds): '0'"},
      {{"-n1", "--walltime", "0.000", "p"},
       "--walltime: out of range (more than 0 to 1000000000 seconds): "
       "'0.000'"},
      {{"-n1", "--bind", "localhost", "p"},
       "--bind: not an IPv4 address: 'localhost'"},
      {{"-n1", "--bind", "1.2.3", "p"}, "--bind: not an IPv4 address: '1.2.3'"},
      {{"-n1", "--bind", "::1", "p"}, "--bind: not an IPv4 address: '::1'"},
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
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    ParseResult r = parse(c.args);
    EXPECT_EQ(r.exit_status, 2) << shown;
    EXPECT_EQ(r.err, usage_error(c.what)) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(ParseOptions, HelpDocumentsEveryOptionAndTheDefaultTimeLimit) {
  for (const char* flag : {"-h", "--help"}) {
    // Help wins over what follows, even a missing --np.
    ParseResult r = parse({flag, "--bogus"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* opt :
         {"-n, --np N", "--hosts LIST", "--hostfile FILE", "--rsh CMD",
          "--bind ADDR", "--timeout S", "--id N", "--debugger-tables",
          "--aggregation", "--linger S", "--walltime S", "--report FILE",
          "--max-addrlen BYTES", "-h, --help", "-V, --version"}) {
      EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
    EXPECT_NE(r.out.find("10 + N/20 rounded up, plus 10"), std::string::npos);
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
  ASSERT_GT(r.out.size(), 12u);
  EXPECT_EQ(r.out.rfind("zavare_run ", 0), 0u);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(parse({"--version"}).out, r.out);
}

class HostfileOption : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavare_hostfile_XXXXXX";
    const int fd = mkostemp(tmpl, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  void write(const std::string& text) {
    FILE* f = fopen(path_.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string path_;
};

TEST_F(HostfileOption, ReadsTheFile) {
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
  write("node1\n# fine\nnode2:x\n");
  ParseResult r = parse({"-n", "3", "--hostfile", path_, "prog"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            usage_error("--hostfile '" + path_ +
                        "': line 3: slot count of 'node2' is not a positive "
                        "integer: 'x'"));
}

TEST(DefaultTimeout, GrowsWithTheJobAndNeverStarvesHeartbeats) {
  struct Case {
    int32_t np;
    bool multi_host;
    int32_t seconds;
  };
  const Case cases[] = {
      {1, false, 11},     {20, false, 11},   {21, false, 12},
      {64, false, 14},    {1024, false, 62}, {1024, true, 72},
      {0, false, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_timeout(c.np, c.multi_host), c.seconds)
        << c.np << " " << c.multi_host;
  }
  const int32_t max = std::numeric_limits<int32_t>::max();
  EXPECT_GT(default_timeout(max, true), default_timeout(max / 2, true));
  EXPECT_GT(default_timeout(max, true), 0);
}

}  // namespace
}  // namespace zr
