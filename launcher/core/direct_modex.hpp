// A rank asks its host's PMIx server for what a process on another host
// put (a direct modex request): the request goes up to zavare_run, down
// to the host that runs the process (a fetch), whose server library hands
// over what that process put, once it has; the data comes up and goes
// back down to the host that asked. The bytes are the server library's,
// opaque here.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "link_frames.hpp"

namespace zr {

struct DmodexRequest {
  uint32_t id = 0;     // the asking host's number for it
  int32_t target = 0;  // the process whose data is asked for, by its id in the job
};
struct DmodexFetch {
  int32_t host = 0;  // the serving host that asked
  uint32_t id = 0;
  int32_t target = 0;
};
struct DmodexData {
  int32_t host = 0;  // the serving host that asked
  uint32_t id = 0;
  bool ok = true;
  std::vector<uint8_t> data;
};
struct DmodexAnswer {
  uint32_t id = 0;
  bool ok = true;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> encode(const DmodexRequest& m);
std::vector<uint8_t> encode(const DmodexFetch& m);
std::vector<uint8_t> encode(const DmodexData& m);
std::vector<uint8_t> encode(const DmodexAnswer& m);
bool decode(const Frame& f, DmodexRequest* m, std::string* error);
bool decode(const Frame& f, DmodexFetch* m, std::string* error);
bool decode(const Frame& f, DmodexData* m, std::string* error);
bool decode(const Frame& f, DmodexAnswer* m, std::string* error);

}  // namespace zr
