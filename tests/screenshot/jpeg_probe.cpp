#include "jpeg_probe.hpp"

#include <setjmp.h>

#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace kelvaro::screenshot::test {

const std::array<int, 64> kStdLuminance = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const std::array<int, 64> kStdChrominance = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

namespace {
struct Err {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void on_exit(j_common_ptr c) {
  longjmp(reinterpret_cast<Err*>(c->err)->jump, 1);
}
}  // namespace

std::optional<JpegInfo> probe_jpeg(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  static JpegInfo info;  // filled before any longjmp-sensitive work; copied out at the end
  info = JpegInfo{};
  jpeg_decompress_struct d;
  std::memset(&d, 0, sizeof d);
  Err err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_exit;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return std::nullopt;
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  info.width = d.image_width;
  info.height = d.image_height;
  info.components = d.num_components;
  info.progressive = d.progressive_mode;
  info.arithmetic = d.arith_code;
  info.jfif = d.saw_JFIF_marker;
  for (int c = 0; c < d.num_components; ++c)
    info.sampling.emplace_back(d.comp_info[c].h_samp_factor, d.comp_info[c].v_samp_factor);
  for (int t = 0; t < 2; ++t) {
    if (d.quant_tbl_ptrs[t] == nullptr) continue;
    for (int i = 0; i < 64; ++i) info.quant[t][i] = d.quant_tbl_ptrs[t]->quantval[i];
  }
  if (d.dc_huff_tbl_ptrs[0] != nullptr) std::memcpy(info.dc_luma_bits.data(), d.dc_huff_tbl_ptrs[0]->bits, 17);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  info.rgb.resize(static_cast<std::size_t>(d.output_width) * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = info.rgb.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return info;
}

}  // namespace kelvaro::screenshot::test
