#include "job_secret.hpp"

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(JobSecret, ThirtyTwoHexDigitsNewEveryTime) {
  const std::string a = make_job_secret();
  const std::string b = make_job_secret();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(JobSecret, SameSecretNeedsEveryByteAndTheLength) {
  const std::string secret = "00112233445566778899aabbccddeeff";
  EXPECT_TRUE(same_secret(bytes(secret), secret));
  EXPECT_TRUE(same_secret({}, ""));
  std::string last = secret;
  last.back() = 'e';
  std::string first = secret;
  first.front() = '1';
  for (const std::string& other : {last, first, secret.substr(0, 31), secret + "0",
                                   std::string()}) {
    EXPECT_FALSE(same_secret(bytes(other), secret)) << other;
    EXPECT_FALSE(same_secret(bytes(secret), other)) << other;
  }
}

}  // namespace
}  // namespace zr
