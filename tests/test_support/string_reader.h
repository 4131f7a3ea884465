// A Reader over a string: in pieces of at most `piece` bytes, and ending with
// `fail` instead of the end of the stream when that is set; a Writer into a
// string; and a reader's whole content as a string.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>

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

// Everything the reader yields; a read error fails the test.
inline std::string ReadToEnd(Reader& r) {
  StringWriter w;
  auto n = Copy(r, w);
  EXPECT_TRUE(n) << n.error().message();
  return w.text;
}

}  // namespace castrel::testing
