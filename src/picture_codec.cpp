/*
 * Turns libpng and libjpeg errors into a message plus a longjmp to the caller's setjmp, and feeds
 * libpng from memory.
 */
#include "src/picture_codec.hpp"

#include <cstring>

namespace kovrin::picture_codec {

namespace {

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  // Valid only while manager stays the first member of JpegFailure, since cinfo->err points at it.
  auto* err = reinterpret_cast<JpegFailure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->failure->message);
  std::longjmp(err->failure->jump, 1);
}

void jpeg_said(j_common_ptr, int) {}

}  // namespace

void png_failed(png_structp png, png_const_charp message) {
  auto* failure = static_cast<DecodeFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  std::longjmp(failure->jump, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<ByteSource*>(png_get_io_ptr(png));
  // "at" never passes the size, so the subtraction cannot wrap; png_error does not return, so no
  // short copy happens.
  if (src->bytes.size() - src->at < n) png_error(png, "unexpected end of file");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}

jpeg_error_mgr* jpeg_failure_manager(JpegFailure& err, DecodeFailure& failure) {
  // jpeg_std_error fills in every handler, so the overrides must follow it.
  jpeg_error_mgr* manager = jpeg_std_error(&err.manager);
  manager->error_exit = jpeg_failed;
  manager->emit_message = jpeg_said;
  err.failure = &failure;
  return manager;
}

}  // namespace kovrin::picture_codec
