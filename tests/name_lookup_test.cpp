#include "name_lookup.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(ResolveIpv4, NamesAndNumbers) {
  const in_addr_t lo = htonl(INADDR_LOOPBACK);
  const auto local = resolve_ipv4("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), lo), local.end());
  in_addr_t five;
  inet_pton(AF_INET, "127.0.0.5", &five);
  EXPECT_EQ(resolve_ipv4("127.0.0.5"), std::vector<in_addr_t>{five});
}

}  // namespace
}  // namespace zr
