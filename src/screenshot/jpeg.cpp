// Baseline JPEG through libjpeg-turbo, written through an 8192-byte buffer. libjpeg reports errors by calling its
// error_exit hook, which here jumps back to encode_jpeg; nothing between setjmp and longjmp owns a destructor.
#include <setjmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "screenshot/capture.hpp"

namespace kelvaro::screenshot {

namespace {

constexpr std::size_t kBufferSize = 8192;

struct Context {
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  jmp_buf jump;
  int fd;
  const WriteFn* write_fn;
  unsigned char buffer[kBufferSize];
  char message[JMSG_LENGTH_MAX];
  int io_errno;
};

Context* context_of(j_common_ptr cinfo) {
  return static_cast<Context*>(cinfo->client_data);
}

// Writes all of [data, data+size); the errno of the first failure, 0 on success.
int write_all(const Context& ctx, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ctx.write_fn && *ctx.write_fn ? (*ctx.write_fn)(ctx.fd, data, size) : ::write(ctx.fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

void on_error_exit(j_common_ptr cinfo) {
  Context* ctx = context_of(cinfo);
  (*cinfo->err->format_message)(cinfo, ctx->message);
  longjmp(ctx->jump, 1);
}

void on_output_message(j_common_ptr) {}  // warnings are not printed to stderr

void init_destination(j_compress_ptr cinfo) {
  Context* ctx = context_of(reinterpret_cast<j_common_ptr>(cinfo));
  ctx->dest.next_output_byte = ctx->buffer;
  ctx->dest.free_in_buffer = kBufferSize;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  Context* ctx = context_of(reinterpret_cast<j_common_ptr>(cinfo));
  if (int e = write_all(*ctx, ctx->buffer, kBufferSize); e != 0) {
    ctx->io_errno = e;
    longjmp(ctx->jump, 1);
  }
  ctx->dest.next_output_byte = ctx->buffer;
  ctx->dest.free_in_buffer = kBufferSize;
  return TRUE;
}

// The tail of the buffer is written by encode_jpeg after the encoder has finished (the "flush").
void term_destination(j_compress_ptr) {}

}  // namespace

JpegOutcome encode_jpeg(const RgbImage& image, int fd, const WriteFn& write_fn) {
  auto ctx = std::make_unique<Context>();
  ctx->fd = fd;
  ctx->write_fn = &write_fn;
  ctx->io_errno = 0;
  ctx->message[0] = '\0';

  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&ctx->err);
  ctx->err.error_exit = on_error_exit;
  ctx->err.output_message = on_output_message;
  cinfo.client_data = ctx.get();

  if (setjmp(ctx->jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    JpegOutcome out;
    out.failure = JpegFailure::Encode;
    out.error = ctx->io_errno != 0 ? os_error_text(ctx->io_errno) : std::string(ctx->message);
    return out;
  }

  jpeg_create_compress(&cinfo);
  ctx->dest.init_destination = init_destination;
  ctx->dest.empty_output_buffer = empty_output_buffer;
  ctx->dest.term_destination = term_destination;
  cinfo.dest = &ctx->dest;

  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.dct_method = JDCT_ISLOW;

  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data.data() + cinfo.next_scanline * row_bytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  const std::size_t tail = kBufferSize - ctx->dest.free_in_buffer;
  jpeg_destroy_compress(&cinfo);

  JpegOutcome out;
  int e = write_all(*ctx, ctx->buffer, tail);
  if (e == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) e = errno;
  if (e != 0) {
    out.failure = JpegFailure::Flush;
    out.error = os_error_text(e);
  }
  return out;
}

}  // namespace kelvaro::screenshot
