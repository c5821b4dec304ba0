// Cutting a rank's output stream into pieces that are written whole, so
// that lines of ranks writing at once never mix.
#pragma once

#include <stddef.h>

#include <functional>
#include <memory>

namespace zr {

class LineCutter {
 public:
  using Emit = std::function<void(const char* bytes, size_t n)>;
  virtual ~LineCutter() = default;
  // Emits completed lines, with their '\n', in as few pieces as it can; a
  // line that stays unfinished past the cap goes out in pieces of the cap.
  virtual void push(const char* bytes, size_t n, const Emit& emit) = 0;
  // End of the stream: emits the unfinished rest as it is.
  virtual void finish(const Emit& emit) = 0;
  virtual size_t pending() const = 0;
};

std::unique_ptr<LineCutter> make_line_cutter(size_t max_piece = 64 * 1024);

}  // namespace zr
