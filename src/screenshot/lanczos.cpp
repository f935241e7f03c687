// Separable Lanczos3 resampling of a four-byte-per-pixel frame into packed RGB.
//
// The vertical pass runs first, one output row at a time: the input rows it needs are converted to float once into
// a small ring (each input row feeds several output rows when shrinking) and summed with the row's weights. The
// horizontal pass then resamples that one float row straight into the output, so the whole resize holds a few rows
// of floats instead of an intermediate image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "screenshot/capture.hpp"

// Clones only under GCC: clang refuses the 8-float helpers inlined into a clone of another target. Not under a
// sanitizer either: the clones' resolver is instrumented and the loader runs it before the sanitizer's runtime is up.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(__clang__)
#define KELVARO_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KELVARO_SIMD_CLONES
#endif

namespace kelvaro::screenshot {

namespace {

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) {
  return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

// The filter taps of one axis: for each output position the first input index and `stride` weights (zero-padded
// past the position's own taps).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::uint32_t stride = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 3.0f * sratio;
  std::vector<std::vector<float>> per(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float center = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support)), 0,
                                               static_cast<std::int64_t>(in) - 1);
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + support)), left + 1,
                                                static_cast<std::int64_t>(in));
    const float c = center - 0.5f;
    auto& w = per[o];
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float v = lanczos3((static_cast<float>(i) - c) / sratio);
      w.push_back(v);
      sum += v;
    }
    if (sum != 0.0f) {
      for (float& v : w) v /= sum;
    }
    t.first[o] = static_cast<std::uint32_t>(left);
    t.count[o] = static_cast<std::uint32_t>(w.size());
    t.stride = std::max(t.stride, t.count[o]);
  }
  t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    std::copy(per[o].begin(), per[o].end(), t.weights.begin() + static_cast<std::ptrdiff_t>(o) * t.stride);
  }
  return t;
}

KELVARO_SIMD_CLONES
void widen_row(const std::uint8_t* __restrict src, float* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

// GCC vector types (internal, always inlined: the ABI note about passing them does not apply): the same code becomes
// AVX2 in the x86-64-v3 clone and SSE pairs elsewhere.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8f __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// dst[i] = Σ_k w[k] · rows[k][i]. Each group of 32 outputs stays in registers across all taps, so every tap costs
// one load and one multiply-add per vector.
KELVARO_SIMD_CLONES
void vertical_row(const float* const* rows, const float* w, std::uint32_t taps, float* __restrict dst, std::size_t n) {
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::uint32_t k = 0; k < taps; ++k) {
      const float* r = rows[k] + x;
      const v8f wk = v8f{} + w[k];
      a0 += wk * load8(r);
      a1 += wk * load8(r + 8);
      a2 += wk * load8(r + 16);
      a3 += wk * load8(r + 24);
    }
    std::memcpy(dst + x, &a0, sizeof a0);
    std::memcpy(dst + x + 8, &a1, sizeof a1);
    std::memcpy(dst + x + 16, &a2, sizeof a2);
    std::memcpy(dst + x + 24, &a3, sizeof a3);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * rows[k][x];
    dst[x] = acc;
  }
}

inline std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// One output row from one float row of four-channel pixels (padded with zero pixels past its end).
KELVARO_SIMD_CLONES
void horizontal_row(const float* __restrict src, const Taps& t, std::uint32_t out_width, std::size_t r_index,
                    std::size_t b_index, std::uint8_t* __restrict dst) {
  const std::uint32_t stride = t.stride;
  const float* weights = t.weights.data();
  for (std::uint32_t o = 0; o < out_width; ++o) {
    const float* __restrict p = src + static_cast<std::size_t>(t.first[o]) * 4;
    const float* __restrict w = weights + static_cast<std::size_t>(o) * stride;
    v4f acc0 = {}, acc1 = {};
    std::uint32_t k = 0;
    for (; k + 2 <= stride; k += 2) {
      acc0 += (v4f{} + w[k]) * load4(p + 4 * k);
      acc1 += (v4f{} + w[k + 1]) * load4(p + 4 * k + 4);
    }
    if (k < stride) acc0 += (v4f{} + w[k]) * load4(p + 4 * k);
    const v4f acc = acc0 + acc1;
    dst[3 * o + 0] = to_byte(acc[r_index]);
    dst[3 * o + 1] = to_byte(acc[1]);
    dst[3 * o + 2] = to_byte(acc[b_index]);
  }
}

}  // namespace

RgbImage resize_lanczos3(const Frame& in, std::uint32_t out_width, std::uint32_t out_height) {
  RgbImage out;
  out.width = out_width;
  out.height = out_height;
  if (out_width == 0 || out_height == 0 || in.width == 0 || in.height == 0) {
    out.width = out_width;
    out.height = out_height;
    out.data.assign(static_cast<std::size_t>(out_width) * out_height * 3, 0);
    return out;
  }
  out.data.resize(static_cast<std::size_t>(out_width) * out_height * 3);
  const Taps vt = make_taps(in.height, out_height);
  const Taps ht = make_taps(in.width, out_width);
  const std::size_t row_floats = static_cast<std::size_t>(in.width) * 4;
  const std::uint32_t ring_rows = vt.stride;

  std::vector<float> ring(row_floats * ring_rows);
  // The vertical result, padded with zero pixels so the horizontal pass may read a full `stride` of taps anywhere.
  std::vector<float> vrow(row_floats + static_cast<std::size_t>(ht.stride) * 4, 0.0f);
  std::vector<const float*> rows(vt.stride);
  std::uint32_t next_in = 0;  // first input row not yet in the ring
  const std::size_t r_index = in.order == PixelOrder::RGBA ? 0 : 2;
  const std::size_t b_index = 2 - r_index;

  for (std::uint32_t y = 0; y < out_height; ++y) {
    const std::uint32_t first = vt.first[y];
    const std::uint32_t count = vt.count[y];
    next_in = std::max(next_in, first);
    while (next_in < first + count) {
      widen_row(in.row(next_in), ring.data() + (next_in % ring_rows) * row_floats, row_floats);
      ++next_in;
    }
    for (std::uint32_t k = 0; k < count; ++k) rows[k] = ring.data() + ((first + k) % ring_rows) * row_floats;
    vertical_row(rows.data(), vt.weights.data() + static_cast<std::size_t>(y) * vt.stride, count, vrow.data(),
                 row_floats);
    horizontal_row(vrow.data(), ht, out_width, r_index, b_index,
                   out.data.data() + static_cast<std::size_t>(y) * out_width * 3);
  }
  return out;
}

RgbImage to_rgb(const Frame& in) {
  RgbImage out;
  out.width = in.width;
  out.height = in.height;
  out.data.resize(static_cast<std::size_t>(in.width) * in.height * 3);
  const std::size_t r = in.order == PixelOrder::RGBA ? 0 : 2;
  const std::size_t b = 2 - r;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* s = in.row(y);
    std::uint8_t* d = out.data.data() + static_cast<std::size_t>(y) * in.width * 3;
    for (std::uint32_t x = 0; x < in.width; ++x) {
      d[3 * x + 0] = s[4 * x + r];
      d[3 * x + 1] = s[4 * x + 1];
      d[3 * x + 2] = s[4 * x + b];
    }
  }
  return out;
}

Size target_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxWidth) return {width, height};
  const float scale = static_cast<float>(kMaxWidth) / static_cast<float>(width);
  const float h = std::round(static_cast<float>(height) * scale);
  std::uint32_t nh = 0;
  if (h >= 4294967295.0f) {
    nh = 4294967295u;
  } else if (h > 0.0f) {
    nh = static_cast<std::uint32_t>(h);
  }
  return {kMaxWidth, nh};
}

Frame Frame::allocate(std::uint32_t w, std::uint32_t h, PixelOrder o) {
  Frame f;
  f.width = w;
  f.height = h;
  f.stride = static_cast<std::size_t>(w) * 4;
  f.order = o;
  std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[f.stride * h + 1]());
  f.pixels = std::shared_ptr<const std::uint8_t>(buf, buf.get());
  return f;
}

}  // namespace kelvaro::screenshot
