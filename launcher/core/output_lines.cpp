#include "output_lines.hpp"

#include <string.h>

#include <algorithm>

namespace zr {

namespace {

uint64_t key(int32_t rank, int stream) {
  return uint64_t{static_cast<uint32_t>(rank)} << 8 | static_cast<uint8_t>(stream);
}

}  // namespace

OutputLines::OutputLines(bool tag, size_t max_partial)
    : tag_(tag), max_partial_(std::max<size_t>(max_partial, 1)) {
  tags_.rank = tag;
}

OutputLines::OutputLines(LineTags tags, size_t max_partial)
    : tag_(tags.rank || tags.now), tags_(std::move(tags)),
      max_partial_(std::max<size_t>(max_partial, 1)) {}

// Writes n bytes that start a line; with line_end they also end it.
void OutputLines::emit(int32_t rank, const char* p, size_t n, bool line_end, std::string* out) const {
  if (!tag_) {
    out->append(p, n);
    return;
  }
  std::string tag;
  if (tags_.rank) {
    std::string name = tags_.name ? tags_.name(rank) : std::string();
    if (name.empty()) name = std::to_string(rank);
    tag = name + (tags_.host.empty() ? "" : "@" + tags_.host) + ": ";
  }
  // One reading of the clock for what was read together.
  const std::string prefix = tags_.now ? tags_.now() + " " + tag : tag;
  const char* end = p + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl != nullptr ? nl + 1 : end;
    out->append(prefix);
    out->append(p, static_cast<size_t>(stop - p));
    if (nl == nullptr && line_end) out->push_back('\n');
    p = stop;
  }
}

void OutputLines::feed(int32_t rank, int stream, const uint8_t* bytes, size_t n, std::string* out) {
  if (n == 0) return;
  const char* p = reinterpret_cast<const char*>(bytes);
  const char* last_nl = static_cast<const char*>(memrchr(p, '\n', n));
  auto it = partial_.find(key(rank, stream));
  if (last_nl == nullptr) {
    // No line ends here: keep it, unless that makes the line too long.
    if (it == partial_.end()) it = partial_.emplace(key(rank, stream), std::string()).first;
    std::string& kept = it->second;
    if (kept.size() + n < max_partial_) {
      kept.append(p, n);
      held_ += n;
      return;
    }
    held_ -= kept.size();
    kept.append(p, n);
    emit(rank, kept.data(), kept.size(), true, out);
    partial_.erase(it);
    return;
  }
  const size_t whole = static_cast<size_t>(last_nl - p) + 1;
  if (it != partial_.end()) {
    // The kept start of a line and the lines completed now go out as one.
    std::string& kept = it->second;
    held_ -= kept.size();
    kept.append(p, whole);
    emit(rank, kept.data(), kept.size(), true, out);
    partial_.erase(it);
  } else {
    emit(rank, p, whole, true, out);
  }
  if (whole < n) feed(rank, stream, bytes + whole, n - whole, out);
}

void OutputLines::end_of_stream(int32_t rank, int stream, std::string* out) {
  auto it = partial_.find(key(rank, stream));
  if (it == partial_.end()) return;
  held_ -= it->second.size();
  emit(rank, it->second.data(), it->second.size(), true, out);
  partial_.erase(it);
}

}  // namespace zr
