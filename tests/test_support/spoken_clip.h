// Speech for tests: sentences spoken by espeak-ng, laid out with silence
// between them at known times in one 16 kHz mono WAV, and a check that
// recognised cues hold the spoken words at about those times.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace castrel::testing {

struct SpokenSentence {
  std::string text;
  double start = 0, end = 0;  // seconds in the clip
};

struct SpokenClip {
  std::string path;  // the WAV
  double seconds = 0;
  std::vector<SpokenSentence> sentences;
};

// Each sentence spoken on its own, `gap` seconds of silence before each and
// after the last. Made with the espeak-ng and ffmpeg programs.
inline Result<SpokenClip> MakeSpokenClip(const std::string& dir, const std::vector<std::string>& sentences,
                                         double gap = 1.5) {
  constexpr int kRate = 16000, kBytesPerSample = 2;
  const auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  SpokenClip clip;
  clip.path = dir + "/spoken.wav";
  std::string pcm;
  auto silence = [&] { pcm.append(static_cast<std::size_t>(gap * kRate) * kBytesPerSample, '\0'); };
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::string voice = fmt::format("{}/sentence{}.wav", dir, i), raw = voice + ".pcm";
    auto r = RunProgram(ctx, {"espeak-ng", "-v", "en-us", "-s", "140", "-w", voice, sentences[i]});
    if (!r.err)
      r = RunProgram(ctx, {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", voice, "-ar", "16000", "-ac", "1", "-f",
                           "s16le", raw});
    if (r.err) return Fail(Error::Wrap("speaking a sentence (espeak-ng, ffmpeg)", r.err));
    auto samples = ReadSmallFile(raw, 64 << 20);
    if (!samples) return Fail(samples.error());
    silence();
    const double start = static_cast<double>(pcm.size()) / (kRate * kBytesPerSample);
    pcm += *samples;
    clip.sentences.push_back({sentences[i], start, static_cast<double>(pcm.size()) / (kRate * kBytesPerSample)});
  }
  silence();
  clip.seconds = static_cast<double>(pcm.size()) / (kRate * kBytesPerSample);
  // A canonical 44-byte PCM header.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::string wav = "RIFF" + u32(36 + size) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(kRate) +
                    u32(kRate * kBytesPerSample) + u16(kBytesPerSample) + u16(16) + "data" + u32(size) + pcm;
  if (Error e = WriteFile(clip.path, wav)) return Fail(e);
  return clip;
}

// A recognised cue in seconds.
struct HeardCue {
  double start = 0, end = 0;
  std::string text;
};

struct HeardWords {
  std::vector<std::string> placed;     // spoken words found in a cue at their sentence's time
  std::vector<std::string> misplaced;  // spoken words found in a cue elsewhere
};

inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

// A spoken word counts where the middle of its cue lies within `slack`
// seconds of a sentence that holds it. Words of two letters or fewer and
// "the" are left out: the recogniser puts them anywhere.
inline HeardWords Hear(const SpokenClip& clip, const std::vector<HeardCue>& cues, double slack = 0.75) {
  HeardWords out;
  for (const auto& cue : cues) {
    const double middle = (cue.start + cue.end) / 2;
    for (const auto& w : Words(cue.text)) {
      if (w.size() <= 2 || w == "the") continue;
      bool spoken = false, placed = false;
      for (const auto& s : clip.sentences) {
        auto words = Words(s.text);
        if (std::find(words.begin(), words.end(), w) == words.end()) continue;
        spoken = true;
        placed = placed || (middle >= s.start - slack && middle <= s.end + slack);
      }
      if (spoken) (placed ? out.placed : out.misplaced).push_back(fmt::format("{}@{:.1f}s", w, middle));
    }
  }
  return out;
}

inline double ClockSeconds(const std::string& hh_mm_ss) {
  int h = 0, m = 0;
  double s = 0;
  char c1 = 0, c2 = 0;
  std::istringstream in(hh_mm_ss);
  in >> h >> c1 >> m >> c2 >> s;
  return h * 3600 + m * 60 + s;
}

}  // namespace castrel::testing
