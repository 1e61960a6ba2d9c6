/*
 * Manages a frame buffer's memory and the record of what changed in it, and cuts one rect out of
 * another. SetSize fills a new buffer completely before replacing the old one. Writers report
 * through MarkChanged, which grows a single bounding rect and raises the generation; TakeChanged
 * hands that rect over and clears it but leaves the generation alone. Nothing here locks.
 */
#include "Surface.h"

#include <cstring>
#include <new>

namespace kits {

int32 Subtract(const PixelRect& from, const PixelRect& cut, PixelRect parts[4]) {
  const PixelRect common = from.Intersect(cut);
  if (common.IsEmpty()) {
    if (from.IsEmpty()) return 0;
    parts[0] = from;
    return 1;
  }
  int32 count = 0;
  auto add = [&](PixelRect part) {
    if (!part.IsEmpty()) parts[count++] = part;
  };
  // Top and bottom strips take the full width, and the side pieces only the rows between, so no
  // parts overlap. Cutting (3, 3)-(5, 5) from (0, 0)-(9, 9) gives rows 0 to 2, rows 6 to 9, then
  // columns 0 to 2 and 6 to 9 of rows 3 to 5.
  add(PixelRect{from.left, from.top, from.right, common.top - 1});
  add(PixelRect{from.left, common.bottom + 1, from.right, from.bottom});
  add(PixelRect{from.left, common.top, common.left - 1, common.bottom});
  add(PixelRect{common.right + 1, common.top, from.right, common.bottom});
  return count;
}

status_t Surface::SetSize(int32 width, int32 height, uint32 fill) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      int64(width) * height > kMaxPixels) {
    return B_BAD_VALUE;
  }
  // Whole 64-byte lines per row keep every row aligned for the copies.
  const int32 stride = (width + 15) & ~15;
  void* memory = nullptr;
  if (posix_memalign(&memory, 64, size_t(stride) * size_t(height) * 4) != 0) return B_NO_MEMORY;
  uint32* pixels = static_cast<uint32*>(memory);
  // On the first call both old sizes are 0, so nothing is read from the still null buffer.
  const int32 keptWidth = std::min(width, fWidth);
  const int32 keptHeight = std::min(height, fHeight);
  for (int32 y = 0; y < height; ++y) {
    uint32* row = pixels + size_t(y) * stride;
    int32 x = 0;
    if (y < keptHeight) {
      std::memcpy(row, fPixels.get() + size_t(y) * fStride, size_t(keptWidth) * 4);
      x = keptWidth;
    }
    std::fill(row + x, row + width, fill);
    std::fill(row + width, row + stride, 0);  // the padding is never shown, yet read
  }
  fPixels.reset(pixels);
  fWidth = width;
  fHeight = height;
  fStride = stride;
  fChanged = Bounds();
  ++fGeneration;
  return B_OK;
}

// Does not record a change: fChanged and fGeneration stay as they were.
void Surface::CopyFrom(const Surface& source, const PixelRect& area) {
  const PixelRect common = area.Intersect(Bounds()).Intersect(source.Bounds());
  for (int32 y = common.top; y <= common.bottom; ++y) {
    std::memcpy(fPixels.get() + size_t(y) * size_t(fStride) + size_t(common.left),
                source.fPixels.get() + size_t(y) * size_t(source.fStride) + size_t(common.left),
                size_t(common.Width()) * 4);
  }
}

void Surface::MarkChanged(const PixelRect& rect) {
  if (rect.IsEmpty()) return;
  // One rect covers all changes, so two small marks in opposite corners report the whole area
  // between them.
  fChanged = fChanged.Union(rect);
  ++fGeneration;
}

PixelRect Surface::TakeChanged() {
  // MarkChanged stores rects unclipped, so they are cut to the buffer here.
  const PixelRect changed = fChanged.Intersect(Bounds());
  fChanged = PixelRect::Empty();
  return changed;
}

}  // namespace kits
