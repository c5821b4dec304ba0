#include "line_cutter.hpp"

#include <string.h>

#include <algorithm>
#include <string>

namespace zr {

namespace {

class SimpleLineCutter final : public LineCutter {
 public:
  explicit SimpleLineCutter(size_t max_piece) : max_(max_piece > 0 ? max_piece : 1) {}

  void push(const char* bytes, size_t n, const Emit& emit) override {
    while (n > 0) {
      if (!rest_.empty()) {
        // Complete the unfinished line first, up to the cap.
        const char* nl = static_cast<const char*>(memchr(bytes, '\n', n));
        const size_t line = nl != nullptr ? static_cast<size_t>(nl - bytes) + 1 : n;
        const size_t take = std::min(line, max_ - rest_.size());
        rest_.append(bytes, take);
        bytes += take;
        n -= take;
        if (rest_.back() == '\n' || rest_.size() == max_) {
          emit(rest_.data(), rest_.size());
          rest_.clear();
        }
        continue;
      }
      // Every whole line of the chunk in one piece: lines are only kept
      // apart from other ranks', not from each other.
      const char* last = static_cast<const char*>(memrchr(bytes, '\n', n));
      if (last != nullptr) {
        const size_t whole = static_cast<size_t>(last - bytes) + 1;
        emit(bytes, whole);
        bytes += whole;
        n -= whole;
      } else if (n >= max_) {
        emit(bytes, max_);
        bytes += max_;
        n -= max_;
      } else {
        rest_.assign(bytes, n);
        return;
      }
    }
  }

  void finish(const Emit& emit) override {
    if (rest_.empty()) return;
    emit(rest_.data(), rest_.size());
    rest_.clear();
  }

  size_t pending() const override { return rest_.size(); }

 private:
  size_t max_;
  std::string rest_;
};

}  // namespace

std::unique_ptr<LineCutter> make_line_cutter(size_t max_piece) {
  return std::make_unique<SimpleLineCutter>(max_piece);
}

}  // namespace zr
