#include "wire_format.hpp"

#include <stdlib.h>
#include <string.h>

namespace pmgr {

int32_t read_number(const char* text) {
  // glibc's atoi is exactly this conversion.
  return static_cast<int32_t>(strtol(text, nullptr, 10));
}

bool aggregation_enabled(const char* env_value) {
  return env_value != nullptr && read_number(env_value) > 0;
}

void put_be32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char* in) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 |
         uint32_t{in[3]};
}

void encode_hello(unsigned char out[kHelloWordsSize], int32_t rank,
                  int32_t addrlen, bool aggregation_on, int32_t aggr_count) {
  put_be32(out, kPmgrVersion);
  put_be32(out + 4, static_cast<uint32_t>(rank));
  put_be32(out + 8, static_cast<uint32_t>(addrlen));
  put_be32(out + 12, static_cast<uint32_t>(aggregation_on ? aggr_count : 0));
}

bool address_table_size(int32_t nprocs, bool aggregation_on,
                        int32_t aggr_count, int32_t* size) {
  int64_t per_process =
      aggregation_on ? (2 * int64_t{aggr_count} + 2) * 4 : int64_t{12};
  int64_t total;
  if (__builtin_mul_overflow(per_process, int64_t{nprocs}, &total) ||
      total < 0 || total > INT32_MAX) {
    return false;
  }
  *size = static_cast<int32_t>(total);
  return true;
}

bool split_hostnames(char* text, int32_t nprocs, char** names) {
  // Each single space or semicolon ends a name. One scan per name for
  // either separator keeps the split linear in the text.
  char* cursor = text;
  for (int32_t i = 0; i < nprocs; ++i) {
    names[i] = cursor;
    char* separator = cursor + strcspn(cursor, " ;");
    if (*separator != '\0') {
      *separator = '\0';
      cursor = separator + 1;
    } else if (i != nprocs - 1) {
      return false;
    }
  }
  return true;
}

}  // namespace pmgr
