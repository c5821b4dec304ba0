// Where the ranks' output goes once it is cut into whole lines: the
// launcher's own standard output and error, or an agent's link to the
// launcher. Whoever reads the ranks' pipes stops reading while the target
// is full, so a rank that writes faster than its output leaves waits in
// its own write instead of growing anyone's memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

namespace zr {

class OutputTarget {
 public:
  using StreamFn = std::function<void(int stream)>;

  virtual ~OutputTarget() = default;
  // stream 1 is standard output, 2 standard error.
  virtual void write(int32_t rank, int stream, const char* bytes, size_t n) = 0;
  // True while more waits than the target wants to hold.
  virtual bool full(int stream) const = 0;

  // Told when a full stream has room again, and when a stream has nobody
  // taking it any more (what is written to it then is dropped).
  void on_room(StreamFn fn) { room_.push_back(std::move(fn)); }
  void on_broken(StreamFn fn) { broken_.push_back(std::move(fn)); }

 protected:
  void tell_room(int stream) {
    for (auto& fn : room_) fn(stream);
  }
  void tell_broken(int stream) {
    for (auto& fn : broken_) fn(stream);
  }

 private:
  std::vector<StreamFn> room_;
  std::vector<StreamFn> broken_;
};

}  // namespace zr
