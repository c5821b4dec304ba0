// The byte codec of the launcher's frames, shared by the files that encode
// them: big-endian integers, length-prefixed strings and blobs, and a
// reader that refuses a length running past the end before it reserves
// anything. Included by frame codecs only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "link_frames.hpp"

namespace zr {
namespace frame_codec {

class Writer {
 public:
  explicit Writer(FrameType type, size_t hint = 0) {
    out_.reserve(5 + hint);
    out_.resize(4);
    out_.push_back(static_cast<uint8_t>(type));
  }
  Writer& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
  }
  Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& bytes(const void* p, size_t n) {
    u32(static_cast<uint32_t>(n));
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }
  Writer& str(const std::string& s) { return bytes(s.data(), s.size()); }
  Writer& blob(const std::vector<uint8_t>& b) { return bytes(b.data(), b.size()); }
  std::vector<uint8_t> done() {
    const auto len = static_cast<uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
};

// Reads a payload front to back; the first problem sticks and every later
// read returns zeros, so decoders check once at the end.
class Reader {
 public:
  Reader(const Frame& f, FrameType want, std::string* error)
      : p_(f.payload.data()), n_(f.payload.size()), type_(want), error_(error) {
    error_->clear();
    if (f.type != want) {
      *error_ = std::string("expected a ") + frame_type_name(want) + " frame, got " +
                frame_type_name(f.type);
      pos_ = n_;
    }
  }
  uint8_t u8(const char* what) {
    if (!have(1, what)) return 0;
    return p_[pos_++];
  }
  uint32_t u32(const char* what) {
    if (!have(4, what)) return 0;
    const uint32_t v = uint32_t{p_[pos_]} << 24 | uint32_t{p_[pos_ + 1]} << 16 |
                       uint32_t{p_[pos_ + 2]} << 8 | p_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  int32_t i32(const char* what) { return static_cast<int32_t>(u32(what)); }
  int32_t rank(const char* what = "rank") {
    const int32_t r = i32(what);
    if (r < 0) fail(std::string(what) + " " + std::to_string(r) + " is negative");
    return r;
  }
  std::string str(const char* what) {
    const size_t n = length(what, 1);
    std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::vector<uint8_t> blob(const char* what) {
    const size_t n = length(what, 1);
    std::vector<uint8_t> b(p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return b;
  }
  // A list's item count, refused when the items could not fit in what is
  // left even at their smallest: nothing is reserved on a claim alone.
  size_t count(const char* what, size_t min_item) { return length(what, min_item); }
  bool ok() const { return error_->empty(); }
  bool finish() {
    if (ok() && pos_ != n_) {
      fail(std::to_string(n_ - pos_) + " bytes left over");
    }
    return ok();
  }
  void fail(const std::string& why) {
    if (!ok()) return;
    *error_ = std::string(frame_type_name(type_)) + " frame: " + why;
    pos_ = n_;
  }

 private:
  bool have(size_t k, const char* what) {
    if (!ok()) return false;
    if (n_ - pos_ < k) {
      fail(std::string("ends inside ") + what);
      return false;
    }
    return true;
  }
  size_t length(const char* what, size_t unit) {
    const uint32_t n = u32(what);
    if (!ok()) return 0;
    if (n > (n_ - pos_) / unit) {
      fail(std::string(what) + " of " + std::to_string(n) + (unit == 1 ? " bytes" : " items") +
           " past the end");
      return 0;
    }
    return n;
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  FrameType type_;
  std::string* error_;
};


inline std::vector<std::string> strings(Reader& r, const char* what) {
  const size_t n = r.count(what, 4);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.str(what));
  return out;
}

inline Writer& put_strings(Writer& w, const std::vector<std::string>& v) {
  w.u32(static_cast<uint32_t>(v.size()));
  for (const std::string& s : v) w.str(s);
  return w;
}


}  // namespace frame_codec
}  // namespace zr
