/*
 * Round-trips a published value through its byte form and checks that truncated bytes are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "pmix_published_value.hpp"

namespace zr {
namespace {

TEST(PmixPublishedValue, RoundTripsAndRefusesBytesThatDoNotHoldOne) {
  // The explicit length 8 keeps the leading NUL, which would otherwise end the string at once.
  const PmixPublishedValue v{"zavare.77", 0xfffffffe, std::string("\0packed\xff", 8)};
  PmixPublishedValue back;
  ASSERT_TRUE(decode(encode(v), &back));
  EXPECT_EQ(back.nspace, v.nspace);
  EXPECT_EQ(back.rank, v.rank);
  EXPECT_EQ(back.packed, v.packed);
  // The wire form: rank, namespace length, namespace, then the value.
  EXPECT_EQ(encode(PmixPublishedValue{"n", 1, "v"}), std::string("\0\0\0\1\0\0\0\1nv", 10));
  // In turn: nothing, a cut length field, and namespace lengths of 2 and 0xffffffff with one byte
  // left.
  for (const std::string& bad : {std::string(), std::string("\0\0\0\1\0\0\0", 7),
                                 std::string("\0\0\0\1\0\0\0\2n", 9),
                                 std::string("\0\0\0\1\xff\xff\xff\xffn", 9)}) {
    EXPECT_FALSE(decode(bad, &back)) << bad.size() << " bytes";
  }
}

}  // namespace
}  // namespace zr
