/*
 * Pumps a Reader into a Writer through one 256 KiB heap buffer, so memory use does not grow with
 * the stream.
 */
#include "base/io.h"

#include <vector>

namespace castrel {

Result<long long> Copy(Reader& src, Writer& dst) {
  std::vector<char> buf(256 * 1024);
  long long total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto err = dst.Write(std::string_view(buf.data(), *n))) return Fail(err);
    total += static_cast<long long>(*n);
  }
}

}  // namespace castrel
