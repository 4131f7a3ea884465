/*
 * Wraps the POSIX file calls so that a failure comes back as an error naming the path and the
 * system's reason. Descriptors are opened close-on-exec and closed by an owner: FdCloser inside
 * one function, FileReader or FileWriter across calls. The larger operations are built from the
 * smaller: ReplaceFile writes a new file and renames it, and SaveFileToDisk copies a Reader into a
 * FileWriter. Writers must call Close to learn of a late failure, because the destructor drops it.
 */
#include "base/files.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace castrel {
namespace {

// Closes on every way out unless released first.
struct FdCloser {
  // A negative value means released.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the
  // type check below could refuse it; regular files ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  FdCloser closer{fd};
  // Asking the open descriptor, not the path, ensures that the file checked is the one read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  // A pipe or device could block or never end.
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", path);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) return data;
    // Counts the bytes really read, since files under /proc report a size of 0. Exactly max_bytes
    // is accepted; the test comes before the append, so `data` never exceeds the limit.
    if (data.size() + static_cast<size_t>(n) > max_bytes)
      return Failf("{}: larger than {} bytes", path, max_bytes);
    data.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// The mode applies only when the file is created. After a failed write, what was already written
// stays in place.
Error WriteWithFlags(const std::string& path, std::string_view content, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kPrivateFileMode);
  if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
  FdCloser closer{fd};
  // write may take only part of the data, so the loop goes on from `done`. Empty content skips it
  // and leaves an empty file.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Format("write {}: {}", path, std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Released before the close, or the destructor would close the same number again, which another
  // thread's file might hold by then.
  closer.fd = -1;
  if (::close(fd) != 0) return Error::Format("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view content) { return WriteWithFlags(path, content, O_TRUNC); }

// Fails if anything already exists at the path, even a dangling symbolic link.
Error WriteNewFile(const std::string& path, std::string_view content) {
  return WriteWithFlags(path, content, O_EXCL | O_NOFOLLOW);
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() { ::close(fd_); }

Result<long long> FileReader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) < 0) return Failf("stat {}: {}", path_, std::strerror(errno));
  return static_cast<long long>(st.st_size);
}

Error FileReader::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::Format("seek {}: {}", path_, std::strerror(errno));
  return {};
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
Result<size_t> FileReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Failf("read {}: {}", path_, std::strerror(errno));
  }
}

// An existing file is emptied here, before the first Write, so its old content is lost even if the
// copy later fails.
Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  return std::unique_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileWriter::Close() {
  // Clearing fd_ first makes a second Close, and the destructor, do nothing.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Error::Format("close {}: {}", path_, std::strerror(errno));
  return {};
}

Error FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Format("write {}: {}", path_, std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::Format("rename {} to {}: {}", from, to, std::strerror(errno));
  return {};
}

// Whoever opens `path` finds either the old content or the complete new one, since rename swaps
// them in one step. The temporary file lies beside the target because rename cannot cross file
// systems. Calls for the same path share its name and must not overlap.
Error ReplaceFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  // WriteNewFile refuses an existing file, so one left by an interrupted run has to go first.
  std::filesystem::remove(tmp, ec);
  Error e = WriteNewFile(tmp, content);
  if (!e) e = RenameFile(tmp, path);
  if (e) std::filesystem::remove(tmp, ec);  // a full disk leaves part of it
  return e;
}

Error MakeDirectories(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  auto failed = [&](int err) {
    const Error reason = Error::New(std::strerror(err));
    // The bare system text stays reachable as the cause, so a caller can match it with Is whatever
    // the directory.
    return Error::WithCause(fmt::format("mkdir {}: {}", dir, reason.message()), reason);
  };
  // Each missing level in turn, so that every one gets the private mode.
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    // "/a/b" tries "/", "/a" and "/a/b". EEXIST covers levels already there or just made by
    // another process; these keep their own mode.
    if (::mkdir(partial.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) return failed(errno);
  }
  // mkdir also reports EEXIST for a plain file, which only this check tells apart.
  if (!std::filesystem::is_directory(dir, ec)) return failed(ENOTDIR);
  return {};
}

Result<std::string> MakeTempDirectory(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp fills in the X's in place, so `tmpl` then holds the real name. The parent must already
  // exist.
  if (!::mkdtemp(tmpl.data())) return Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  return tmpl;
}

Error SaveFileToDisk(Reader& reader, const std::string& path) {
  (void)MakeDirectories(std::filesystem::path(path).parent_path().string());  // a failure shows at open
  auto file = FileWriter::Create(path);
  if (!file) return file.error();
  // On a failed copy the writer's destructor closes the file, and the part written remains at
  // `path`.
  if (auto copied = Copy(reader, **file); !copied) return copied.error();
  return (*file)->Close();
}

RemoveTreeOnExit::~RemoveTreeOnExit() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace castrel
