/*
 * Writes a surface as a PNG in two layers. WritePng owns the row buffer and the temporary file and
 * decides what becomes of them, while Encode drives libpng and reports success as a bool. An error
 * inside libpng jumps back into Encode, which frees the libpng structures and returns false, after
 * which WritePng removes the partial file.
 */
#include "PngFile.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>

namespace kits {

namespace {

// libpng requires an error handler not to return; the jump lands at the setjmp in Encode.
void ReportError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void IgnoreWarning(png_structp, png_const_charp) {}

// libpng leaves this function by longjmp on any error, so nothing in it may
// need a destructor: the caller owns the file and the row buffer.
bool Encode(FILE* file, const Surface& pixels, png_bytep row) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ReportError, IgnoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // The jump target is set once both structures exist and before the first call that writes.
  // Neither pointer changes afterwards, so both are still valid after a jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(pixels.Width()), png_uint_32(pixels.Height()), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Snapshots are many and looked at rarely: speed over size.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int32 y = 0; y < pixels.Height(); ++y) {
    const uint32* source = pixels.Pixels() + size_t(y) * size_t(pixels.Stride());
    for (int32 x = 0; x < pixels.Width(); ++x) {
      // Shifts take the channels out by value, whatever the byte order: 0xFF336699 gives 0x33,
      // 0x66, 0x99, and the top byte is dropped.
      row[3 * x] = png_byte(source[x] >> 16);
      row[3 * x + 1] = png_byte(source[x] >> 8);
      row[3 * x + 2] = png_byte(source[x]);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

status_t WritePng(const std::string& path, const Surface& pixels) {
  if (pixels.Width() < 1 || pixels.Height() < 1) return B_BAD_VALUE;
  std::unique_ptr<png_byte[]> row(new (std::nothrow) png_byte[size_t(pixels.Width()) * 3]);
  if (!row) return B_NO_MEMORY;
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wbe");
  if (file == nullptr) return b_status_from_errno(errno);
  const bool encoded = Encode(file, pixels, row.get());
  // The file is closed even after a failed encode. The result counts because buffered data may
  // meet a full disk only at this point.
  const bool closed = std::fclose(file) == 0;
  if (!encoded || !closed) {
    std::remove(temporary.c_str());
    return B_IO_ERROR;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const status_t status = b_status_from_errno(errno);
    std::remove(temporary.c_str());
    return status;
  }
  return B_OK;
}

}  // namespace kits
