// A Reader over bytes already in memory; the bytes must outlive it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/io.h"

namespace castrel {

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size());
    if (n) std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace castrel
