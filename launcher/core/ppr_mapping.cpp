/*
 * Reads a ppr:N:OBJECT mapping and derives from it how many ranks a host takes, what they are
 * bound to and how messages name the object. parse_ppr() fills the Ppr whose fields drive the
 * rest. The switches name every PprObject, so the return after each is reached only by a value
 * outside the enum.
 */
#include "ppr_mapping.hpp"

#include <charconv>

namespace zr {

namespace {

struct Word {
  const char* word;
  PprObject object;
};
constexpr Word kWords[] = {
    {"node", PprObject::kNode},       {"package", PprObject::kPackage},
    {"socket", PprObject::kPackage},  {"numa", PprObject::kNuma},
    {"core", PprObject::kCore},       {"hwthread", PprObject::kHwthread},
};

}  // namespace

std::string parse_ppr(const std::string& text, Ppr* out) {
  const std::string prefix = "ppr:";
  if (text.compare(0, prefix.size(), prefix) != 0) return "not ppr:N:OBJECT: '" + text + "'";
  const size_t colon = text.find(':', prefix.size());
  if (colon == std::string::npos) return "ppr needs N and an object (ppr:N:OBJECT): '" + text + "'";
  const std::string count = text.substr(prefix.size(), colon - prefix.size());
  const std::string object = text.substr(colon + 1);
  int64_t n = 0;
  const auto [stop, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  // from_chars stops at the first character that is no digit, so "4x" is caught by the stop test,
  // while "-2" parses and is caught by n < 1. The upper limit keeps the cast to int32_t below
  // exact.
  if (count.empty() || ec != std::errc() || stop != count.data() + count.size() || n < 1 ||
      n > (1 << 20)) {
    return "ppr: N is not a count from 1 to 1048576: '" + count + "'";
  }
  // The whole rest of the text must match, in lower case: "ppr:2:core:x" looks for "core:x" and is
  // refused. *out is written only on a match, so a failed parse leaves it as it was.
  for (const Word& w : kWords) {
    if (object == w.word) {
      out->per_object = static_cast<int32_t>(n);
      out->object = w.object;
      return "";
    }
  }
  return "ppr: not one of node, package, socket, numa, core, hwthread: '" + object + "'";
}

int64_t ppr_objects(const Ppr& ppr, const CpuCounts& c) {
  switch (ppr.object) {
    case PprObject::kNode:
      return 1;
    case PprObject::kPackage:
      return c.packages;
    case PprObject::kNuma:
      return c.numa_nodes;
    case PprObject::kCore:
      return c.cores;
    case PprObject::kHwthread:
      return c.hwthreads;
  }
  return 0;
}

int64_t ppr_ranks_per_host(const Ppr& ppr, const CpuCounts& counts) {
  // Widened before multiplying: 1048576 ranks on each of 4096 cores is 2^32, too much for int32_t.
  return int64_t{ppr.per_object} * ppr_objects(ppr, counts);
}

BindTo ppr_binding(const Ppr& ppr) {
  switch (ppr.object) {
    case PprObject::kNode:
      return BindTo::kNone;
    case PprObject::kPackage:
      return BindTo::kPackage;
    case PprObject::kNuma:
      return BindTo::kNuma;
    case PprObject::kCore:
      return BindTo::kCore;
    case PprObject::kHwthread:
      return BindTo::kHwthread;
  }
  return BindTo::kNone;
}

const char* ppr_object_name(PprObject object) {
  switch (object) {
    case PprObject::kNode:
      return "host";
    case PprObject::kPackage:
      return "package";
    case PprObject::kNuma:
      return "NUMA node";
    case PprObject::kCore:
      return "core";
    case PprObject::kHwthread:
      return "hardware thread";
  }
  return "?";
}

}  // namespace zr
