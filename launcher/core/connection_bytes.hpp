// What a server of rank connections and the listener under it both speak
// of: which connection, and the bytes that go to it.
#pragma once

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

namespace zr {

using ConnId = uint64_t;
// One buffer shared by every connection it goes to; never copied per rank.
using SharedBytes = std::shared_ptr<const std::vector<unsigned char>>;
inline SharedBytes shared_bytes(std::vector<unsigned char> bytes) {
  return std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
}

}  // namespace zr
