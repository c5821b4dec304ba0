/*
 * Turns a published value into one byte string and back, with lengths instead of separators, so
 * the namespace and the packed value may hold any byte, zero included.
 */
#include "pmix_published_value.hpp"

namespace zr {

namespace {

void put_u32(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t get_u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

std::string encode(const PmixPublishedValue& v) {
  std::string out;
  out.reserve(8 + v.nspace.size() + v.packed.size());
  put_u32(&out, v.rank);
  put_u32(&out, static_cast<uint32_t>(v.nspace.size()));
  out += v.nspace;
  out += v.packed;
  return out;
}

bool decode(const std::string& bytes, PmixPublishedValue* v) {
  if (bytes.size() < 8) return false;
  const uint32_t n = get_u32(bytes, 4);
  // The size check above keeps the subtraction from wrapping. With 20 bytes, n may be at most 12,
  // which leaves the packed value empty.
  if (n > bytes.size() - 8) return false;
  v->rank = get_u32(bytes, 0);
  v->nspace = bytes.substr(8, n);
  v->packed = bytes.substr(8 + n);
  return true;
}

}  // namespace zr
