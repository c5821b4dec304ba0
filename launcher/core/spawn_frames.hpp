// The frames of spawn between the launcher and its agents: a rank's
// request up, the launch of the new processes down to every host, each
// host's news up, and the answer down to the host that asked.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "link_frames.hpp"
#include "spawn_plan.hpp"

namespace zr {

std::vector<uint8_t> encode(const SpawnRequest& m);
std::vector<uint8_t> encode(const SpawnLaunch& m);
std::vector<uint8_t> encode(const SpawnStarted& m);
std::vector<uint8_t> encode(const SpawnAnswer& m);
std::vector<uint8_t> encode(const SpawnGo& m);

// False with *error when the payload is not one; host fields are left 0
// (the receiver knows the link's host).
bool decode(const Frame& f, SpawnRequest* m, std::string* error);
bool decode(const Frame& f, SpawnLaunch* m, std::string* error);
bool decode(const Frame& f, SpawnStarted* m, std::string* error);
bool decode(const Frame& f, SpawnAnswer* m, std::string* error);
bool decode(const Frame& f, SpawnGo* m, std::string* error);

}  // namespace zr
