/*
 * Turns the four direct modex messages into frames and back. Each decode reads its fields in the
 * order the matching encode wrote them, so the two must change together. The fetch and data
 * messages carry a host ahead of the request id; the request and the answer do not.
 */
#include "direct_modex.hpp"

#include "frame_codec.hpp"

namespace zr {

using namespace frame_codec;

namespace {

// The range check runs only while the reader is still ok, so that an earlier failure is not
// reported as a bad outcome.
bool outcome(Reader& r) {
  const uint8_t ok = r.u8("outcome");
  if (r.ok() && ok > 1) r.fail("outcome is " + std::to_string(ok) + ", not 0 or 1");
  return ok == 1;
}

}  // namespace

std::vector<uint8_t> encode(const DmodexRequest& m) {
  return Writer(FrameType::kDmodexRequest, 8).u32(m.id).i32(m.target).done();
}

std::vector<uint8_t> encode(const DmodexFetch& m) {
  return Writer(FrameType::kDmodexFetch, 12).i32(m.host).u32(m.id).i32(m.target).done();
}

std::vector<uint8_t> encode(const DmodexData& m) {
  // The 13 matches two 32-bit fields, the outcome byte and four bytes more beside the data itself.
  return Writer(FrameType::kDmodexData, 13 + m.data.size())
      .i32(m.host)
      .u32(m.id)
      .u8(m.ok ? 1 : 0)
      .blob(m.data)
      .done();
}

std::vector<uint8_t> encode(const DmodexAnswer& m) {
  return Writer(FrameType::kDmodexAnswer, 9 + m.data.size()).u32(m.id).u8(m.ok ? 1 : 0).blob(m.data).done();
}

// Fields are stored as they are read, so *m may be partly filled on failure; only the result of
// finish tells whether it can be used.
bool decode(const Frame& f, DmodexRequest* m, std::string* error) {
  Reader r(f, FrameType::kDmodexRequest, error);
  m->id = r.u32("request id");
  m->target = r.rank("target");
  return r.finish();
}

bool decode(const Frame& f, DmodexFetch* m, std::string* error) {
  Reader r(f, FrameType::kDmodexFetch, error);
  m->host = r.rank("host");
  m->id = r.u32("request id");
  m->target = r.rank("target");
  return r.finish();
}

bool decode(const Frame& f, DmodexData* m, std::string* error) {
  Reader r(f, FrameType::kDmodexData, error);
  m->host = r.rank("host");
  m->id = r.u32("request id");
  m->ok = outcome(r);
  m->data = r.blob("data");
  return r.finish();
}

bool decode(const Frame& f, DmodexAnswer* m, std::string* error) {
  Reader r(f, FrameType::kDmodexAnswer, error);
  m->id = r.u32("request id");
  m->ok = outcome(r);
  m->data = r.blob("data");
  return r.finish();
}

}  // namespace zr
