// A Reader over a string: in pieces of at most `piece` bytes, and ending with
// `fail` instead of the end of the stream when that is set; a Writer into a
// string; and a reader's whole content as a string.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"

namespace castrel::testing {

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t piece = std::numeric_limits<size_t>::max(), Error fail = {})
      : data_(std::move(data)), piece_(piece), fail_(std::move(fail)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size() && fail_) return Fail(fail_);
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  Error fail_;
};

class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Everything the reader yields; a read error fails the test. The odd buffer
// size keeps reads from lining up with the writers' pieces.
inline std::string ReadToEnd(Reader& r) {
  std::string out;
  std::vector<char> buf(64 * 1024 + 7);
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace castrel::testing
