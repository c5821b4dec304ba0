#include "bootstrap.hpp"

#include "local_bootstrap.hpp"
#include "rsh_bootstrap.hpp"
#include "slurm_bootstrap.hpp"

namespace zr {

std::unique_ptr<Bootstrap> make_bootstrap(Launcher settled, const BootstrapConfig& config,
                                          EventLoop& loop, Bootstrap::Spawn spawn) {
  if (config.agents == 0) return std::make_unique<LocalBootstrap>();
  switch (settled) {
    case Launcher::kRsh:
      return std::make_unique<RshBootstrap>(loop, std::move(spawn), config.rsh, config.base_env,
                                            config.verbose);
    case Launcher::kSlurm:
      return std::make_unique<SlurmBootstrap>(loop, std::move(spawn), config.allocation_nodes,
                                              config.base_env);
    case Launcher::kAuto:
    case Launcher::kLocal:
      break;
  }
  return std::make_unique<LocalBootstrap>();
}

std::string settle_hosts(Options* options) {
  return options->launcher == Launcher::kSlurm ? settle_allocation_nodes(options) : "";
}

}  // namespace zr
