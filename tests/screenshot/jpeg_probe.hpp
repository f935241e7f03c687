#pragma once
// Reads back what a test needs to know of a JPEG file: size, components, sampling, tables, a decoded pixel.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelvaro::screenshot::test {

struct JpegInfo {
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
  bool progressive = false;
  bool arithmetic = false;
  bool jfif = false;
  std::vector<std::pair<int, int>> sampling;   // h, v per component
  std::array<std::array<int, 64>, 2> quant{};  // natural order, luminance and chrominance
  std::array<std::uint8_t, 17> dc_luma_bits{};
  std::vector<std::uint8_t> rgb;  // decoded pixels
};

std::optional<JpegInfo> probe_jpeg(const std::filesystem::path& path);

// The quantisation tables of the JPEG standard (Annex K), natural order.
extern const std::array<int, 64> kStdLuminance;
extern const std::array<int, 64> kStdChrominance;

}  // namespace kelvaro::screenshot::test
