// How libpng and libjpeg tell a failure, in one place for every reader and writer of pictures in
// memory: both libraries call back on a failure, and the call back jumps to where the caller set
// DecodeFailure::jump, with the library's words in DecodeFailure::message.
//
//   DecodeFailure failure;
//   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed,
//   png_warned); if (setjmp(failure.jump)) { ...destroy..., return failure.message; } ByteSource
//   src{bytes}; png_set_read_fn(png, &src, png_read_bytes);
//
// Warnings and trace messages are passed over. Nothing here allocates or throws.
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <string_view>

namespace kovrin::picture_codec {

// Where libpng and libjpeg jump back to when they fail, with their words.
struct DecodeFailure {
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX > 256 ? JMSG_LENGTH_MAX : 256] = {};
};

// libpng's error and warning call backs for a DecodeFailure given as the error pointer.
[[noreturn]] void png_failed(png_structp png, png_const_charp message);
void png_warned(png_structp png, png_const_charp message);

// The bytes libpng reads from, through png_read_bytes given as the read function.
struct ByteSource {
  std::string_view bytes;
  std::size_t at = 0;
};
void png_read_bytes(png_structp png, png_bytep out, png_size_t n);

// A libjpeg error manager that reports into `failure`.
struct JpegFailure {
  jpeg_error_mgr manager;
  DecodeFailure* failure = nullptr;
};

// Sets `err` up to report into `failure` and returns its manager, for a cinfo's `err`.
jpeg_error_mgr* jpeg_failure_manager(JpegFailure& err, DecodeFailure& failure);

}  // namespace kovrin::picture_codec
