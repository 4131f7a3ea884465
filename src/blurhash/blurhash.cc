/*
 * Computes a BlurHash by projecting linear-light pixels onto a small grid of cosine terms. Create
 * checks the sizes, AddRow folds each row into the running sums in factors_, and Finish scales,
 * quantises and writes them as base-83 text. EncodeBlurHash drives these three steps over a whole
 * buffer. Rows carry no index, so they must arrive top to bottom.
 */
#include "blurhash/blurhash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace castrel {
namespace {

constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes exactly length digits, highest first, padding with zeros: 100 in two digits is 1·83 + 17,
// "1H". Higher digits of a value that does not fit are dropped.
void AppendBase83(std::string& out, long value, int length) {
  long divisor = 1;
  for (int i = 1; i < length; ++i) divisor *= 83;
  for (; divisor > 0; divisor /= 83) out.push_back(kDigits[(value / divisor) % 83]);
}

const std::array<double, 256>& LinearTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      t[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

long LinearToSrgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  if (v <= 0.0031308) return static_cast<long>(v * 12.92 * 255 + 0.5);
  return static_cast<long>((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5);
}

double SignPow(double value, double exp) { return std::copysign(std::pow(std::abs(value), exp), value); }

// Maps -max..max onto 0..18 with zero at 9; the square root gives small values finer steps. A
// quarter of max gives 0.5·9 + 9.5 = 14.
long QuantiseAc(double v, double max) {
  return std::clamp(static_cast<long>(std::floor(SignPow(v / max, 0.5) * 9 + 9.5)), 0L, 18L);
}

std::vector<double> CosineTable(int count, int n) {
  std::vector<double> t(static_cast<size_t>(count) * n);
  for (int k = 0; k < count; ++k)
    for (int p = 0; p < n; ++p) t[static_cast<size_t>(k) * n + p] = std::cos(std::numbers::pi * k * p / n);
  return t;
}

}  // namespace

// The sums start at zero because AddRow only ever adds to them.
BlurHashEncoder::BlurHashEncoder(int xc, int yc, int w, int h)
    : xc_(xc),
      yc_(yc),
      w_(w),
      h_(h),
      cos_x_(CosineTable(xc, w)),
      cos_y_(CosineTable(yc, h)),
      factors_(static_cast<size_t>(xc) * yc * 3, 0.0),
      row_(static_cast<size_t>(w) * 3),
      row_sums_(static_cast<size_t>(xc) * 3) {}

Result<BlurHashEncoder> BlurHashEncoder::Create(int xc, int yc, int width, int height) {
  if (xc < 1 || xc > 9 || yc < 1 || yc > 9)
    return Failf("blurhash: components must be between 1 and 9, got {}x{}", xc, yc);
  if (width < 1 || height < 1) return Failf("blurhash: picture of {}x{} pixels", width, height);
  return BlurHashEncoder(xc, yc, width, height);
}

// The basis is separable: each row is projected onto the horizontal cosines
// once, and those sums are folded into every vertical term. That is w·h·x +
// h·x·y products instead of w·h·x·y.
Error BlurHashEncoder::AddRow(std::span<const std::uint8_t> rgb) {
  // Both checks come before any change, so a refused row leaves the sums and the row count as they
  // were.
  if (rows_ >= h_) return Error::Format("blurhash: more than {} rows", h_);
  if (rgb.size() < static_cast<size_t>(w_) * 3) return Error::Format("blurhash: row {} is short", rows_);
  const auto& linear = LinearTable();
  for (int x = 0; x < w_ * 3; ++x) row_[x] = linear[rgb[x]];
  for (int i = 0; i < xc_; ++i) {
    double r = 0, g = 0, b = 0;
    const double* c = &cos_x_[static_cast<size_t>(i) * w_];
    for (int x = 0; x < w_; ++x) {
      r += c[x] * row_[x * 3];
      g += c[x] * row_[x * 3 + 1];
      b += c[x] * row_[x * 3 + 2];
    }
    row_sums_[i * 3] = r, row_sums_[i * 3 + 1] = g, row_sums_[i * 3 + 2] = b;
  }
  for (int j = 0; j < yc_; ++j) {
    // rows_ is also the vertical position of the row being added, hence the increment only after
    // this loop.
    const double cy = cos_y_[static_cast<size_t>(j) * h_ + rows_];
    double* f = &factors_[static_cast<size_t>(j) * xc_ * 3];
    for (int k = 0; k < xc_ * 3; ++k) f[k] += cy * row_sums_[k];
  }
  ++rows_;
  return {};
}

Result<std::string> BlurHashEncoder::Finish() const {
  if (rows_ != h_) return Failf("blurhash: {} of {} rows given", rows_, h_);
  std::vector<double> f = factors_;
  const double scale = 1.0 / (static_cast<double>(w_) * h_);
  // The first three factors are the average colour and have weight 1; the cosine terms have weight
  // 2.
  for (size_t k = 0; k < f.size(); ++k) f[k] *= (k < 3 ? 1 : 2) * scale;

  std::string hash;
  hash.reserve(4 + 2 * xc_ * yc_);
  // One digit holds both counts: 4x3 gives 3 + 2·9 = 21, "L".
  AppendBase83(hash, (xc_ - 1) + (yc_ - 1) * 9, 1);
  double max_ac = 1;
  if (f.size() > 3) {
    double actual = 0;
    for (size_t k = 3; k < f.size(); ++k) actual = std::max(actual, std::abs(f[k]));
    // An actual of 0.25 gives floor(41.5 - 0.5) = 41, so max_ac is 42/166. The added 1 keeps
    // max_ac above zero for the division in QuantiseAc.
    const long quantised = std::clamp(static_cast<long>(std::floor(actual * 166 - 0.5)), 0L, 82L);
    max_ac = (quantised + 1) / 166.0;
    AppendBase83(hash, quantised, 1);
  } else {
    AppendBase83(hash, 0, 1);
  }
  AppendBase83(hash, (LinearToSrgb(f[0]) << 16) + (LinearToSrgb(f[1]) << 8) + LinearToSrgb(f[2]), 4);
  // Three values of 0..18 need 19³ = 6859 codes, which fit in the 83² = 6889 of two digits.
  for (size_t k = 3; k < f.size(); k += 3)
    AppendBase83(hash, QuantiseAc(f[k], max_ac) * 19 * 19 + QuantiseAc(f[k + 1], max_ac) * 19 + QuantiseAc(f[k + 2], max_ac), 2);
  return hash;
}

Result<std::string> EncodeBlurHash(int xc, int yc, const RgbPixels& px) {
  auto enc = BlurHashEncoder::Create(xc, yc, px.width, px.height);
  if (!enc) return Fail(enc.error());
  // The last row needs only its pixels, not a full stride. Create has already refused a height
  // below 1, so height - 1 cannot be negative.
  if (px.stride < static_cast<size_t>(px.width) * 3 ||
      px.data.size() < px.stride * (px.height - 1) + static_cast<size_t>(px.width) * 3)
    return Failf("blurhash: {}x{} pixels do not fit the given buffer", px.width, px.height);
  for (int y = 0; y < px.height; ++y)
    if (Error e = enc->AddRow(px.data.subspan(px.stride * y, static_cast<size_t>(px.width) * 3))) return Fail(e);
  return enc->Finish();
}

}  // namespace castrel
