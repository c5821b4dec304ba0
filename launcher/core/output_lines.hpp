// Rank output cut at line ends, so that lines from different ranks (or a
// rank's two streams) never tear or mix when they share one terminal or
// file. Pure: bytes in, text ready to write out.
//
// Choices:
// - Only whole lines leave, except that a partial line reaching max_partial
//   bytes leaves as it is, so memory stays bounded whatever a rank writes,
//   and the last partial line leaves at the end of its stream, so nothing
//   is lost.
// - Untagged, the bytes that leave are exactly the bytes that came in, in
//   order: a program's binary output survives.
// - Tagged (--tag-output), every line starts with "R: " (the rank, as srun
//   --label does), and every piece that leaves ends a line: a capped piece
//   or a last partial line gets a line end, and the rest of an over-long
//   line is tagged again. Tagged output is for reading, line by line.
// - With the host (--tag-output=host) the tag is "R@HOST: "; with a clock
//   (--timestamp-output) each line starts with the time it was read, then
//   the tag if any.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace zr {

struct LineTags {
  bool rank = false;
  std::string host;                  // with rank: "R@HOST: "
  std::function<std::string()> now;  // when set: "<now> " before the tag
  // When set, what a process is called in its tag instead of its number
  // (a spawn's: "1.0" for rank 0 of spawn 1); empty: its number.
  std::function<std::string(int32_t)> name;
};

class OutputLines {
 public:
  static constexpr size_t kDefaultMaxPartial = 64 * 1024;

  explicit OutputLines(bool tag = false, size_t max_partial = kDefaultMaxPartial);
  explicit OutputLines(LineTags tags, size_t max_partial = kDefaultMaxPartial);

  // Appends to *out what may be written now for this rank's stream (1
  // stdout, 2 stderr); keeps the rest.
  void feed(int32_t rank, int stream, const uint8_t* bytes, size_t n, std::string* out);
  // The stream ended: appends whatever was kept for it.
  void end_of_stream(int32_t rank, int stream, std::string* out);

  // Bytes kept back, over all ranks and streams.
  size_t held_bytes() const { return held_; }

 private:
  void emit(int32_t rank, const char* p, size_t n, bool line_end, std::string* out) const;

  bool tag_;
  LineTags tags_;
  size_t max_partial_;
  size_t held_ = 0;
  // Only streams in the middle of a line have an entry.
  std::unordered_map<uint64_t, std::string> partial_;
};

}  // namespace zr
