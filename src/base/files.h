// Local files: whole small ones as strings (key material, /proc entries,
// playlists), and any size as streams.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace castrel {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirectoryMode = 0700;

// The content of the regular file at `path`, read to its end (so /proc
// entries, which report no size, read whole). Anything that is not a regular
// file, or longer than max_bytes, is an error; texts start with
// "open <path>: ", "read <path>: " or "<path>: ".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// Local files hold decrypted media and key material: every file castrel
// creates is 0600 and every directory 0700, whatever the umask.

// Writes `content` to `path`, creating the file (0600) or truncating it. Errors read "open|write|close <path>: <reason>".
Error WriteFile(const std::string& path, std::string_view content);

// Writes `content` to a new file at `path` (0666 before the umask): an
// existing file, or a symbolic link planted there, is refused rather than
// followed or overwritten. Errors read as WriteFile's.
Error WriteNewFile(const std::string& path, std::string_view content);

// A local file as a rewindable stream, so every upload attempt can send the
// whole content without holding it in memory. Errors name the path.
class FileReader final : public Reader {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<long long> Size() const;
  Error Rewind();
  Result<size_t> Read(std::span<char> buf) override;
  // The open descriptor, for positional reads (pread) that leave the
  // stream's position alone; owned by the reader.
  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A local file written as a stream: created (0600) or truncated by Create; what was written stays if a later write fails.
class FileWriter final : public Writer {
 public:
  static Result<std::unique_ptr<FileWriter>> Create(const std::string& path);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  Error Write(std::string_view data) override;
  // Closes the file, reporting what the kernel only tells at close (a full
  // disk on some file systems): "close <path>: <reason>". Without it the
  // destructor closes the file and drops the answer.
  Error Close();

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Writes everything the reader yields to the file at `path`, creating its
// directory (0700) and the file (0600, truncated). A partly written file
// stays on disk after an error; the error is returned.
Error SaveFileToDisk(Reader& reader, const std::string& path);

// Moves `from` to `to` in one step, replacing a file there. Errors read
// "rename <from> to <to>: <reason>".
Error RenameFile(const std::string& from, const std::string& to);

// Writes `content` beside `path` ("<path>.tmp", 0600) and renames it over
// `path`, so a crash leaves the old file or the new one, never half of one
// (journals, pending reports). A leftover ".tmp" of a killed writer is
// replaced; on error nothing is left beside `path`. Errors read as
// WriteNewFile's or RenameFile's.
Error ReplaceFile(const std::string& path, std::string_view content);

// Creates a directory and its missing parents (each 0700); directories that
// exist keep their mode. Errors read "mkdir <dir>: <reason>", with the
// reason as their cause.
Error MakeDirectories(const std::string& dir);

// A new private directory (0700) named `<parent>/<prefix>XXXXXX`; the caller
// owns it. Errors read "mkdtemp <template>: <reason>".
Result<std::string> MakeTempDirectory(const std::string& parent, std::string_view prefix);

// Removes a directory tree when the scope ends, whichever way it ends.
class RemoveTreeOnExit {
 public:
  explicit RemoveTreeOnExit(std::string dir) : dir_(std::move(dir)) {}
  ~RemoveTreeOnExit();
  RemoveTreeOnExit(const RemoveTreeOnExit&) = delete;
  RemoveTreeOnExit& operator=(const RemoveTreeOnExit&) = delete;

 private:
  std::string dir_;
};

}  // namespace castrel
