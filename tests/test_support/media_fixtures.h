// Small media files made by the real ffmpeg for the conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace castrel::testing {

struct ClipSpec {
  double seconds = 2;
  int width = 320, height = 180;
  bool video = true, audio = true;
  std::string extra;  // more output options, e.g. "-movflags +faststart"
};

inline ClipSpec Seconds(double seconds, int width = 320, int height = 180) {
  ClipSpec c;
  c.seconds = seconds;
  c.width = width;
  c.height = height;
  return c;
}

// Writes a test pattern (and tone) clip; the container follows the name.
inline void MakeClip(const std::string& path, const ClipSpec& c) {
  std::string cmd = "ffmpeg -y -v error";
  if (c.video) cmd += fmt::format(" -f lavfi -i testsrc2=size={}x{}:rate=30", c.width, c.height);
  if (c.audio) cmd += " -f lavfi -i sine=frequency=440:sample_rate=44100";
  cmd += fmt::format(" -t {} ", c.seconds);
  if (c.video) cmd += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30";
  if (c.audio) cmd += " -c:a aac";
  cmd += " " + c.extra + " " + ShellQuote(path);
  CommandResult r = RunCommand(Context::Background(), cmd);
  ASSERT_FALSE(r.err) << cmd << ": " << r.err.message();
}

// Regular files left anywhere below dir.
inline std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (!e.is_directory()) out.push_back(e.path().string());
  return out;
}

// Top-level box types of an MP4-family file, in file order.
inline std::vector<std::string> TopLevelAtoms(const std::string& path) {
  std::vector<std::string> atoms;
  std::ifstream in(path, std::ios::binary);
  for (;;) {
    unsigned char head[16];
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    std::uint64_t size = (std::uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    atoms.emplace_back(reinterpret_cast<char*>(head) + 4, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
      header = 16;
    }
    if (size == 0) break;  // to the end of the file
    in.seekg(static_cast<std::streamoff>(size - header), std::ios::cur);
  }
  return atoms;
}

inline long IndexOf(const std::vector<std::string>& v, const std::string& s) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) return static_cast<long>(i);
  return -1;
}

}  // namespace castrel::testing
