// The command line of where output goes and where parts come from: Hydra's
// file patterns, mpirun's --app file (Hydra's -configfile), a part's own
// hosts and variables, and the words' refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_file.hpp"
#include "file_pattern.hpp"
#include "options.hpp"
#include "parse_command_line.hpp"
#include "part_placement.hpp"

namespace zr {
namespace {

TEST(FilePattern, HydrasSubstitutionsAndNothingElse) {
  struct Case {
    const char* pattern;
    const char* file;  // rank 12 on host "node1"
  };
  const Case expanded[] = {
      {"out.%r", "out.12"},
      {"%h/%g/r%r.txt", "node1/0/r12.txt"},
      {"100%%-%r%%", "100%-12%"},
      {"plain", "plain"},
      {"%r%r", "1212"},
  };
  for (const Case& c : expanded) {
    EXPECT_EQ(file_pattern_problem(c.pattern), "") << c.pattern;
    EXPECT_EQ(expand_file_pattern(c.pattern, 12, "node1"), c.file) << c.pattern;
  }
  EXPECT_EQ(file_pattern_problem("o.%p"),
            "unknown substitution '%p' in 'o.%p' (known: %r rank, %g process group, %h host, %% a %)");
  EXPECT_EQ(file_pattern_problem("o.%"), "'%' at the end of 'o.%' (%% is a %)");
  EXPECT_EQ(file_pattern_problem(""), "empty file name");
}

TEST(ParseOptions, OutputWordsReachTheirFields) {
  ParseResult r = parse({"--merge-stderr-to-stdout", "-n", "1", "p"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_TRUE(r.options.merge_stderr);
  r = parse({"-outfile-pattern", "o.%r", "-errfile-pattern=e.%h", "-iface", "eth1", "-n", "2", "p"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_FALSE(r.options.merge_stderr);
  EXPECT_EQ(r.options.stdout_pattern, "o.%r");
  EXPECT_EQ(r.options.stderr_pattern, "e.%h");
  EXPECT_EQ(r.options.iface, "eth1");
  EXPECT_EQ(r.options.bind, "");  // the interface's address is found on the host

  r = parse({"--output-filename", "d", "-n", "1", "p"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.output_filename, "d");
  EXPECT_FALSE(r.options.output_files_only);
  r = parse({"--output-files-only", "d", "-n", "1", "p"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.output_filename, "d");
  EXPECT_TRUE(r.options.output_files_only);

  struct Case {
    std::vector<std::string> args;
    const char* what;
  };
  const Case refusals[] = {
      {{"-outfile-pattern", "o.%q", "-n", "1", "p"},
       "-outfile-pattern: unknown substitution '%q' in 'o.%q' (known: %r rank, %g process "
       "group, %h host, %% a %)"},
      {{"-errfile-pattern", "", "-n", "1", "p"}, "-errfile-pattern: empty file name"},
      {{"--output-filename", "d", "-outfile-pattern", "o", "-n", "1", "p"},
       "--output-filename cannot be used with -outfile-pattern or -errfile-pattern"},
      {{"-iface", "lo", "--bind", "127.0.0.1", "-n", "1", "p"},
       "-iface and --bind cannot be used together"},
      {{"-iface", "", "-n", "1", "p"}, "-iface: empty interface name"},
      {{"--merge-stderr-to-stdout", "-errfile-pattern", "e", "-n", "1", "p"},
       "--merge-stderr-to-stdout cannot be used with -errfile-pattern"},
      {{"--output-files-only", "", "-n", "1", "p"}, "--output-files-only: empty directory name"},
      {{"--app", "f", "p"}, "--app: the file gives the programs; no program after the options"},
      {{"-n", "2", "-configfile", "f"},
       "--app: each line of the file gives its part's -n; -n is not taken with it"},
      {{"--app", "/nonexistent/apps"}, "/nonexistent/apps: open: No such file or directory"},
  };
  for (const Case& c : refusals) {
    EXPECT_TRUE(refused(parse(c.args), c.what)) << shown(c.args);
  }
}

// Each part as "np:command words|variables|wdir|hosts".
std::string parts_of(const std::vector<AppPart>& parts) {
  std::string out;
  for (const AppPart& a : parts) {
    if (!out.empty()) out += " ; ";
    out += std::to_string(a.np) + ":";
    for (size_t i = 0; i < a.command.size(); ++i) out += (i ? " " : "") + a.command[i];
    out += "|";
    for (size_t i = 0; i < a.env_pass.size(); ++i) out += (i ? "," : "") + a.env_pass[i];
    out += "|" + a.wdir + "|" + a.hosts;
  }
  return out;
}

const AddVariable kAddVariable = [](const std::string& spec, std::vector<std::string>* list) {
  if (spec.rfind("ZAVARE_", 0) == 0) return "-x: zavare_run sets " + spec.substr(0, spec.find('=')) + " itself";
  list->push_back(spec);
  return std::string();
};

TEST(AppFile, OnePartALineCommentsAndBlankLinesSkipped) {
  struct Case {
    const char* text;
    const char* parts;
  };
  const Case cases[] = {
      {"-n 2 ocean -v\n-np 6 atmos\n", "2:ocean -v||| ; 6:atmos|||"},
      {"# the model\n\n   \n-n 1 a # the first\r\n\t-n 3\t-x A=1 -env B 2 --wdir /w -hosts x,y b\n",
       "1:a||| ; 3:b|A=1,B=2|/w|x,y"},
      // A '#' inside a word is the word's; quotes are plain characters.
      {"-n 1 echo a#b \"c d\"", "1:echo a#b \"c d\"|||"},
  };
  for (const Case& c : cases) {
    std::vector<AppPart> parts;
    EXPECT_EQ(parse_app_file("apps", c.text, 100, kAddVariable, &parts), "") << c.text;
    EXPECT_EQ(parts_of(parts), c.parts) << c.text;
  }
}

TEST(AppFile, ErrorsNameTheFileAndTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"-n 1 a\n\n-n x b\n", "apps:3: -n: not an integer: 'x'"},
      {"-n 1 a\nb\n", "apps:2: (b): missing -n"},
      {"# only\n\n", "apps: no part in the file"},
      {"", "apps: no part in the file"},
      {"-n 1 a : -n 1 b\n", "apps:1: ':' cannot separate parts here: a part a line"},
      {"-n 1\n", "apps:1: missing program"},
      {"-n 1 --bind-to core a\n",
       "apps:1: '--bind-to' cannot be given for one part (only -n, -x, -env, --wdir and --hosts)"},
      {"-n 2 -x ZAVARE_RANK=1 a\n", "apps:1: -x: zavare_run sets ZAVARE_RANK itself"},
      {"-n 200 a\n", "apps:1: -n: out of range (1 to 100): '200'"},
  };
  for (const Case& c : cases) {
    std::vector<AppPart> parts;
    EXPECT_EQ(parse_app_file("apps", c.text, 100, kAddVariable, &parts), c.error) << c.text;
  }
}

// The file through the command line: its parts are the job's, their
// ranks summed, with the job's options for every part.
TEST(AppFile, TheJobIsTheFilesParts) {
  const ReadFile file = [](const std::string& path, std::string* text, std::string*) {
    *text = path == "one" ? "-n 3 solo\n" : "-n 1 a\n-n 2 -hosts h2 b x\n";
    return true;
  };
  ParseResult r = parse({"-x", "J=1", "-configfile", "two"}, {}, file);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.np, 3);
  EXPECT_EQ(parts_of(r.options.parts), "1:a||| ; 2:b x|||h2");
  EXPECT_EQ(r.options.env_pass, std::vector<std::string>{"J=1"});
  EXPECT_EQ(r.options.command, std::vector<std::string>{"a"});
  r = parse({"--app", "one"}, {}, file);
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_EQ(r.options.np, 3);
  EXPECT_EQ(parts_of(r.options.parts), "3:solo|||");
}

// A part's --hosts takes its ranks there; the other parts keep the job's
// hosts (or this host), and a host's ranks count across the parts.
TEST(PartPlacement, EachPartOnItsOwnHosts) {
  struct Case {
    std::vector<std::string> args;
    const char* hosts;      // the job's hosts as a whole
    const char* placement;  // per rank "host:smp_id/smp_process"
  };
  const Case cases[] = {
      {{"-n", "1", "a", ":", "-n", "2", "--hosts", "b:2", "b"}, "b",
       "here:0/1 b:0/2 b:1/2"},
      {{"-H", "x:2,y:2", "-n", "2", "a", ":", "-n", "2", "-hosts", "y", "b", ":", "-n", "1", "c"},
       "x,y", "x:0/3 x:1/3 y:0/2 y:1/2 x:2/3"},
      {{"-n", "1", "a", ":", "-n", "2", "-H", "p,q", "b", ":", "-n", "1", "--hosts=q", "c"}, "p,q",
       "here:0/1 p:0/1 q:0/2 q:1/2"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    ASSERT_EQ(r.exit_status, -1) << r.err << shown(c.args);
    std::string hosts;
    for (const HostSlots& h : r.options.hosts) hosts += (hosts.empty() ? "" : ",") + h.host;
    EXPECT_EQ(hosts, c.hosts) << shown(c.args);
    const Placement p = place_parts(r.options.parts, r.options.part_hosts, "here", r.options.mapping);
    std::string got;
    for (size_t k = 0; k < p.rank_host.size(); ++k) {
      got += (k ? " " : "") + p.host_names[static_cast<size_t>(p.rank_host[k])] + ":" +
             std::to_string(p.smp_id[k]) + "/" + std::to_string(p.smp_process[k]);
    }
    EXPECT_EQ(got, c.placement) << shown(c.args);
  }
  // Without a part's hosts nothing changes.
  ParseResult r = parse({"-H", "x", "-n", "1", "a", ":", "-n", "1", "b"});
  ASSERT_EQ(r.exit_status, -1) << r.err;
  EXPECT_TRUE(r.options.part_hosts.empty());
}

}  // namespace
}  // namespace zr
