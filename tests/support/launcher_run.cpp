#include "launcher_run.hpp"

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

}  // namespace zt
