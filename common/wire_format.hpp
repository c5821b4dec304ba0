// The bytes of the launcher protocol, apart from any I/O.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pmgr {

constexpr uint32_t kPmgrVersion = 2;
constexpr size_t kHelloWordsSize = 16;

// Control bytes, both directions.
constexpr char kHeartbeat = 'l';
constexpr char kBarrier = 'b';
constexpr char kAbort = 'a';
constexpr char kFinalize = 'f';

// Reads a number the way atoi does (leading blanks, a sign, digits up to
// the first other character; no digits reads as 0), without atoi's
// undefined behaviour on overflow.
int32_t read_number(const char* text);

// Aggregation is on when DOZIDU_AGGR_ENABLE is present and reads above 0.
bool aggregation_enabled(const char* env_value);

// Big-endian 32-bit words.
void put_be32(unsigned char* out, uint32_t v);
uint32_t get_be32(const unsigned char* in);

// The hello's four words: version, rank, address length, aggregation count
// (the count sent is 0 when aggregation is off, whatever the caller passed).
void encode_hello(unsigned char out[kHelloWordsSize], int32_t rank,
                  int32_t addrlen, bool aggregation_on, int32_t aggr_count);

// Size in bytes of the address table. Returns false when the combination is
// outside the protocol: a negative size or one beyond a signed 32-bit value.
bool address_table_size(int32_t nprocs, bool aggregation_on,
                        int32_t aggr_count, int32_t* size);

// Splits host-name text in place into nprocs names: each single space or
// semicolon ends a name, two in a row give an empty name, whatever follows
// the last needed name is ignored. Returns false when there are too few.
bool split_hostnames(char* text, int32_t nprocs, char** names);

}  // namespace pmgr
