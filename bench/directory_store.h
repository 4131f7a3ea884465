// An S3Repository over a local directory (root/<store>/<key>) that streams
// both ways like the real one, so benchmark figures are castrel's own and
// not a test double's.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ports/ports.h"

namespace castrel::bench {

namespace fs = std::filesystem;

// Owns the descriptor it is given: the destructor closes it, so whoever constructs a reader must
// not close that descriptor as well.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  // May return fewer bytes than the buffer holds. At end of file it returns 0, which is what the
  // loop in UploadFile takes as the end of the stream.
  Result<size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Failf("read: {}", std::strerror(errno));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Objects as files below root/<store>/<key>, streamed both ways.
class DirectoryStore final : public S3Repository {
 public:
  explicit DirectoryStore(std::string root) : root_(std::move(root)) {}
  std::string PathOf(const std::string& store, const std::string& key) const { return root_ + "/" + store + "/" + key; }

  // The returned reader keeps the file open until it is destroyed, and content is read only as the
  // caller asks for it. Whatever the cause of a failed open, the answer is the same missing-key
  // text.
  Result<std::unique_ptr<Reader>> GetObject(const Context&, const std::string& key, const std::string& store_id,
                                            const std::vector<std::string>&) override {
    const int fd = ::open(PathOf(store_id, key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failf("The specified key does not exist.");
    return std::unique_ptr<Reader>(new FdReader(fd));
  }
  // The prefix is compared as plain text, not by directory: "rec/a" counts both "rec/a/x" and
  // "rec/ab/x". A store directory that does not exist yields 0, not an error.
  Result<long long> GetDirSize(const Context&, const std::string& prefix, const std::string& store_id) override {
    long long total = 0;
    std::error_code ec;
    // The trailing slash matters: cutting base.size() characters off an entry's path must leave
    // the bare key, with no leading slash, for starts_with to match.
    const std::string base = root_ + "/" + store_id + "/";
    for (auto& e : fs::recursive_directory_iterator(base, ec))
      if (e.is_regular_file() && e.path().string().substr(base.size()).starts_with(prefix))
        total += static_cast<long long>(e.file_size());
    return total;
  }
  Result<std::vector<std::string>> ListObjects(const Context&, const std::string&, const std::string&) override {
    return std::vector<std::string>{};
  }
  // Reports success whatever the removal did, so deleting an absent key is not an error.
  Error RemoveObject(const Context&, const std::string& key, const std::string& store_id) override {
    std::error_code ec;
    fs::remove(PathOf(store_id, key), ec);
    return {};
  }
  // Copies the stream in pieces of up to 256 KiB until Read returns 0, replacing an existing
  // object. On failure the partly written file stays in place.
  Error UploadFile(const Context&, Reader& stream, const std::string& key, const std::string& store_id, long long size) override {
    const std::string path = PathOf(store_id, key);
    std::error_code ec;
    // Keys contain slashes, and open creates only the file itself, so the directories must exist
    // first. A failure here surfaces as the open error below.
    fs::create_directories(fs::path(path).parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
    std::vector<char> buf(256 * 1024);
    long long total = 0;
    Error err;
    for (;;) {
      auto n = stream.Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
        err = Error::Format("write {}: {}", path, std::strerror(errno));
        break;
      }
      total += static_cast<long long>(*n);
    }
    ::close(fd);
    // Checked only when the copy itself succeeded, so an earlier error is not overwritten. A
    // stream that is too long fails too: 1,100 bytes against a size of 1,000 is an error.
    if (!err && total != size) err = Error::Format("short upload: {} of {} bytes", total, size);
    return err;
  }
  Error UploadFileByPath(const Context& ctx, const std::string& key, const std::string& path) override {
    return UploadFileByPathByS3ID(ctx, key, path, "records");
  }
  Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& path,
                               const std::string& store_id) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
    // Takes over fd, which therefore closes on return, after UploadFile has drained it.
    FdReader in(fd);
    return UploadFile(ctx, in, key, store_id, static_cast<long long>(fs::file_size(path)));
  }

 private:
  std::string root_;
};

}  // namespace castrel::bench
