// PNG files of B_RGB32 pixels, written for window snapshots. Internal to the
// interface kit; safe from any thread (each call has its own state).
#ifndef KITS_INTERFACE_PNG_FILE_H
#define KITS_INTERFACE_PNG_FILE_H

#include <SupportDefs.h>

#include <string>

#include "Surface.h"

namespace kits {

// Writes the surface as an 8-bit RGB PNG at `path`, through a temporary file
// beside it that is renamed into place, so that no reader sees part of one.
// B_OK, or B_IO_ERROR / B_NO_MEMORY / the error of the file system.
status_t WritePng(const std::string& path, const Surface& pixels);

}  // namespace kits

#endif  // KITS_INTERFACE_PNG_FILE_H
