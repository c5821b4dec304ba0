// zavare_run's command line as the tests give it: the words after the
// program's name, parsed as main parses them, and the form of a usage
// error.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.hpp"
#include "whole_file.hpp"

namespace zr {

inline ParseResult parse(std::vector<std::string> args, const EnvMap& env = {},
                         const ReadFile& read_file = read_whole_file) {
  args.insert(args.begin(), "zavare_run");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data(), env, read_file);
}

inline std::string usage_error(const std::string& what) {
  return "zavare_run: " + what + "\nTry 'zavare_run --help' for more information.\n";
}

// The words as a failing case names them: "[-n][2][p]".
inline std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

// Success when the command line was refused with status 2 and exactly the
// usage error `what`, and printed nothing else.
inline ::testing::AssertionResult refused(const ParseResult& r, const std::string& what) {
  if (r.exit_status == 2 && r.err == usage_error(what) && r.out.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.exit_status << ", stderr:\n"
                                       << r.err << "stdout:\n" << r.out << "wanted the usage error: " << what;
}

}  // namespace zr
