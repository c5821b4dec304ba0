// Host-name text as a launcher may send it, split the way the client does.
// Input: two bytes of process count (1..4096), then the text.
//
// Checks, besides the sanitizers' own: every name starts and ends inside
// the text's buffer; on success the names follow one another, each ended by
// the zero byte that replaced its separator, hold no separator themselves,
// and are exactly the first names of the text split at every space and
// semicolon; the split fails exactly when there are too few separators.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "wire_format.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "hostname split: %s\n", what);
  abort();
}

// The names of the text split at every separator, without the split's
// in-place bookkeeping.
std::vector<std::string> reference_names(const std::string& text) {
  std::vector<std::string> names(1);
  for (char ch : text) {
    if (ch == ' ' || ch == ';') {
      names.emplace_back();
    } else {
      names.back() += ch;
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t nprocs = 1 + ((data[0] << 8 | data[1]) % 4096);
  // The client splits a zero-terminated copy of the text up to its first
  // zero byte; give it exactly that, in a buffer of exactly that size.
  const size_t len = strnlen(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string original(reinterpret_cast<const char*>(data + 2), len);
  char* text = static_cast<char*>(malloc(len + 1));
  memcpy(text, original.data(), len);
  text[len] = '\0';
  std::vector<char*> names(static_cast<size_t>(nprocs), nullptr);

  const bool ok = pmgr::split_hostnames(text, nprocs, names.data());

  const std::vector<std::string> expected = reference_names(original);
  if (ok != (expected.size() >= static_cast<size_t>(nprocs))) broken("wrong verdict");
  for (int32_t i = 0; i < nprocs && names[static_cast<size_t>(i)] != nullptr; ++i) {
    const char* name = names[static_cast<size_t>(i)];
    if (name < text || name > text + len) broken("name outside the buffer");
    const size_t n = strnlen(name, static_cast<size_t>(text + len - name) + 1);
    if (name + n > text + len) broken("name runs past the buffer");
    if (!ok) continue;
    if (strpbrk(name, " ;") != nullptr) broken("separator inside a name");
    const char* prev = i == 0 ? nullptr : names[static_cast<size_t>(i) - 1];
    if (name != (prev == nullptr ? text : prev + strlen(prev) + 1)) {
      broken("names do not follow one another");
    }
    if (expected[static_cast<size_t>(i)] != name) broken("name differs from the text");
  }
  free(text);
  return 0;
}
