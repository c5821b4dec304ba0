// Where an agent started by srun finds the job's secret: srun forwards the
// launcher's environment to its tasks, and an environment, unlike a
// command line, is not for every user of the node to read.
#pragma once

namespace zr {

constexpr char kAgentSecretVariable[] = "ZAVARE_AGENT_SECRET";

}  // namespace zr
