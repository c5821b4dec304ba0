// The job's secret, by which an agent proves that it belongs to this job:
// made once by the launcher, handed to every agent (on its remote shell's
// standard input, or in its environment under srun), and sent back by the
// agent on its link as its first word.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zr {

// Where an agent started by srun finds the secret: srun forwards the
// launcher's environment to its tasks, and an environment, unlike a
// command line, is not for every user of the node to read.
constexpr char kAgentSecretVariable[] = "ZAVARE_AGENT_SECRET";

// 128 bits from getrandom, as 32 hex digits. Throws std::runtime_error
// naming getrandom when the kernel has none to give.
std::string make_job_secret();

// Equal lengths and equal bytes, in a time that does not depend on where
// they differ.
bool same_secret(const std::vector<uint8_t>& a, const std::string& b);

}  // namespace zr
