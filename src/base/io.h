// Minimal streaming interfaces so that media never has to sit whole in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace castrel {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Copies until the end of src; returns the bytes copied or the first error.
Result<long long> Copy(Reader& src, Writer& dst);

}  // namespace castrel
