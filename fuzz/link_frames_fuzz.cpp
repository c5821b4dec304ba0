// The launcher-agent frame codec against arbitrary bytes.
//
// Input: one byte, then the stream. The byte sets how the stream is pushed
// into the frame reader: in pieces of 1 + value % 64 bytes.
//
// Checks: the reader never hands out more than it was given, and the frames
// it hands out, laid end to end, are exactly the stream's prefix; a frame
// of any type that its decoder accepts encodes back to the same bytes (the
// encoding is canonical); decoding never crashes, reads past the end, or
// allocates beyond the input (the sanitizers and the malloc limit catch
// those).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "link_frames.hpp"
#include "direct_modex.hpp"
#include "spawn_frames.hpp"

namespace {

// Small enough that a claimed length never costs the fuzzer much memory.
constexpr uint32_t kMaxFrame = 1 << 20;

[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "link_frames_fuzz: %s\n", what);
  abort();
}

std::vector<uint8_t> wire_form(const zr::Frame& f) {
  std::vector<uint8_t> out;
  const auto len = static_cast<uint32_t>(f.payload.size() + 1);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(len >> shift));
  out.push_back(static_cast<uint8_t>(f.type));
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

template <typename M>
void round_trip(const zr::Frame& f) {
  M m;
  std::string error;
  if (!zr::decode(f, &m, &error)) {
    if (error.empty()) broken("a refused frame without a reason");
    return;
  }
  if (!error.empty()) broken("an accepted frame with a reason");
  if (zr::encode(m) != wire_form(f)) broken("a decoded frame encodes to other bytes");
}

void check(const zr::Frame& f) {
  using zr::FrameType;
  switch (f.type) {
    case FrameType::kAgentHello: round_trip<zr::AgentHello>(f); break;
    case FrameType::kRanksStarted: round_trip<zr::RanksStarted>(f); break;
    case FrameType::kHellos: round_trip<zr::HostHellos>(f); break;
    case FrameType::kBarrierIn: round_trip<zr::BarrierIn>(f); break;
    case FrameType::kFinalized: round_trip<zr::RankFinalized>(f); break;
    case FrameType::kRankConnected: round_trip<zr::RankConnected>(f); break;
    case FrameType::kAbort: round_trip<zr::JobAbort>(f); break;
    case FrameType::kRankFailed: round_trip<zr::RankFailed>(f); break;
    case FrameType::kRankExited: round_trip<zr::RankExited>(f); break;
    case FrameType::kMessage: round_trip<zr::LinkMessage>(f); break;
    case FrameType::kOutput: round_trip<zr::RankOutput>(f); break;
    case FrameType::kHeartbeat: round_trip<zr::Heartbeat>(f); break;
    case FrameType::kLaunch: round_trip<zr::Launch>(f); break;
    case FrameType::kReply: round_trip<zr::Reply>(f); break;
    case FrameType::kBarrierRelease: round_trip<zr::BarrierRelease>(f); break;
    case FrameType::kStdin: round_trip<zr::StdinBytes>(f); break;
    case FrameType::kEnd: round_trip<zr::EndRanks>(f); break;
    case FrameType::kPmiFenceIn: round_trip<zr::PmiFenceIn>(f); break;
    case FrameType::kStdinHold: round_trip<zr::StdinHold>(f); break;
    case FrameType::kPmiFenceOut: round_trip<zr::PmiFenceOut>(f); break;
    case FrameType::kPmixFenceIn: round_trip<zr::PmixFenceIn>(f); break;
    case FrameType::kPmixFenceOut: round_trip<zr::PmixFenceOut>(f); break;
    case FrameType::kRanksBound: round_trip<zr::RanksBound>(f); break;
    case FrameType::kSignal: round_trip<zr::SignalRanks>(f); break;
    case FrameType::kNameRequest: round_trip<zr::NameRequest>(f); break;
    case FrameType::kNameAnswer: round_trip<zr::NameAnswer>(f); break;
    case FrameType::kPmixConnectIn: round_trip<zr::PmixCollectiveIn>(f); break;
    case FrameType::kPmixConnectOut: round_trip<zr::PmixCollectiveOut>(f); break;
    case FrameType::kSpawnRequest: round_trip<zr::SpawnRequest>(f); break;
    case FrameType::kSpawnStarted: round_trip<zr::SpawnStarted>(f); break;
    case FrameType::kSpawnLaunch: round_trip<zr::SpawnLaunch>(f); break;
    case FrameType::kSpawnGo: round_trip<zr::SpawnGo>(f); break;
    case FrameType::kSpawnAnswer: round_trip<zr::SpawnAnswer>(f); break;
    case FrameType::kDmodexRequest: round_trip<zr::DmodexRequest>(f); break;
    case FrameType::kDmodexFetch: round_trip<zr::DmodexFetch>(f); break;
    case FrameType::kDmodexData: round_trip<zr::DmodexData>(f); break;
    case FrameType::kDmodexAnswer: round_trip<zr::DmodexAnswer>(f); break;
    default: broken("the reader handed out a frame of an unknown type");
  }
  // Every decoder refuses every other type.
  zr::Heartbeat hb;
  zr::Reply reply;
  std::string error;
  if (f.type != FrameType::kHeartbeat && zr::decode(f, &hb, &error)) broken("type confusion");
  if (f.type != FrameType::kReply && zr::decode(f, &reply, &error)) broken("type confusion");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  zr::FrameReader reader(kMaxFrame);
  std::vector<uint8_t> seen;
  zr::Frame f;
  size_t pushed = 0;
  while (pushed < n) {
    const size_t take = n - pushed < piece ? n - pushed : piece;
    reader.push(stream + pushed, take);
    pushed += take;
    while (reader.next(&f)) {
      const std::vector<uint8_t> w = wire_form(f);
      seen.insert(seen.end(), w.begin(), w.end());
      if (seen.size() > pushed) broken("more frame bytes out than in");
      check(f);
    }
  }
  if (!seen.empty() && memcmp(seen.data(), stream, seen.size()) != 0) broken("frames differ from the stream");
  if (reader.error().empty() && seen.size() + reader.buffered() != n) {
    broken("bytes lost without an error");
  }
  return 0;
}
