#include "line_cutter.hpp"

#include <string.h>

#include <string>

namespace zr {

namespace {

class SimpleLineCutter final : public LineCutter {
 public:
  explicit SimpleLineCutter(size_t max_piece) : max_(max_piece > 0 ? max_piece : 1) {}

  void push(const char* bytes, size_t n, const Emit& emit) override {
    while (n > 0) {
      const char* nl = static_cast<const char*>(memchr(bytes, '\n', n));
      const size_t line = nl != nullptr ? static_cast<size_t>(nl - bytes) + 1 : n;
      if (nl == nullptr && rest_.size() + line < max_) {
        rest_.append(bytes, line);
        return;
      }
      // Either a line ends here or the piece reached the cap.
      size_t take = nl != nullptr ? line : max_ - rest_.size();
      if (rest_.size() + take > max_) take = max_ - rest_.size();
      if (rest_.empty()) {
        emit(bytes, take);
      } else {
        rest_.append(bytes, take);
        emit(rest_.data(), rest_.size());
        rest_.clear();
      }
      bytes += take;
      n -= take;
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
