#include "launcher_run.hpp"

#include <gtest/gtest.h>

namespace zt {

SpawnSpec launcher_spec(const std::vector<std::string>& args, const RunSetup& setup) {
  SpawnSpec spec;
  spec.argv = setup.prefix;
  spec.argv.push_back(bin("launcher/zavare_run"));
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.extra_env = setup.extra_env;
  spec.cwd = setup.cwd;
  spec.stdin_pipe = setup.stdin_pipe;
  if (!setup.out_file.empty()) spec.out = OutputTo::file(setup.out_file);
  if (!setup.err_file.empty()) spec.err = OutputTo::file(setup.err_file);
  if (setup.stderr_terminal) spec.err = OutputTo::terminal();
  spec.dies_with_test = true;
  return spec;
}

std::vector<std::string> ptys_limited_env(int left) {
  return {"LD_PRELOAD=" + bin("tests/support/libpty_shortage_preload.so"),
          "ZT_PTYS_LEFT=" + std::to_string(left)};
}

void expect_ranks_said(const std::string& text, int np, const std::function<std::string(int)>& line,
                       const std::string& context) {
  for (int r = 0; r < np; ++r) {
    EXPECT_EQ(count_lines_equal(text, line(r)), 1) << "rank " << r << "\n" << context;
  }
}

}  // namespace zt
