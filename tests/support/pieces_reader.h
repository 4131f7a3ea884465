/*
 * Serves a fixed text across several Read calls, so the code under test has to cope with short
 * reads.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "base/io.h"

namespace castrel::testing {

// Yields its text in small pieces, then fails or ends.
class PiecesReader final : public Reader {
 public:
  PiecesReader(std::string data, Error fail) : data_(std::move(data)), fail_(std::move(fail)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    // With a large buffer, 16 bytes come as 7, 7 and 2, and the next call fails or ends.
    size_t n = std::min<size_t>({buf.size(), 7, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error fail_;
};

}  // namespace castrel::testing
