// What the PMIx server stores in the job's name service for one published
// key: who published it (a lookup answers with the publisher's identity)
// and the value as the server library packed it, a pmix_value_t of any
// type. As bytes: a u32 rank (big-endian), a u32 length and the namespace,
// then the packed value to the end.
#pragma once

#include <stdint.h>

#include <string>

namespace zr {

struct PmixPublishedValue {
  std::string nspace;
  uint32_t rank = 0;
  std::string packed;
};

std::string encode(const PmixPublishedValue& v);
// False when the bytes are short or their namespace runs past the end.
bool decode(const std::string& bytes, PmixPublishedValue* v);

}  // namespace zr
