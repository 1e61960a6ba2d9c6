// Surface: a 32-bit frame buffer (B_RGB32, rows 64-byte aligned) with a
// record of what changed in it since the presenter last looked, and
// PixelRect, the whole-pixel rectangle the raster works in. Internal to the
// interface kit. A surface is guarded by whoever owns it: a window's or
// bitmap's lock, or the presenter thread for its copies.
#ifndef KITS_INTERFACE_SURFACE_H
#define KITS_INTERFACE_SURFACE_H

#include <SupportDefs.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kits {

// Inclusive edges; empty when right < left or bottom < top.
struct PixelRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;

  static constexpr PixelRect Empty() { return PixelRect{0, 0, -1, -1}; }
  bool IsEmpty() const { return right < left || bottom < top; }
  int32 Width() const { return IsEmpty() ? 0 : right - left + 1; }
  int32 Height() const { return IsEmpty() ? 0 : bottom - top + 1; }
  PixelRect Intersect(const PixelRect& other) const {
    return PixelRect{std::max(left, other.left), std::max(top, other.top),
                     std::min(right, other.right), std::min(bottom, other.bottom)};
  }
  // The smallest rect holding both; an empty side is ignored.
  PixelRect Union(const PixelRect& other) const {
    if (IsEmpty()) return other;
    if (other.IsEmpty()) return *this;
    return PixelRect{std::min(left, other.left), std::min(top, other.top),
                     std::max(right, other.right), std::max(bottom, other.bottom)};
  }
};

// The parts of `from` outside `cut` (up to four rects, none empty); returns
// how many were written to `parts`.
int32 Subtract(const PixelRect& from, const PixelRect& cut, PixelRect parts[4]);

class Surface {
 public:
  // The largest side and pixel count a surface takes.
  static constexpr int32 kMaxSide = 16384;
  static constexpr int64 kMaxPixels = int64(1) << 26;

  Surface() = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Makes the buffer `width` x `height`, keeping the pixels both sizes share
  // (anchored at the left-top corner) and setting the others to `fill`; the
  // whole buffer counts as changed. B_BAD_VALUE for a size out of range,
  // B_NO_MEMORY; either leaves the surface as it was.
  status_t SetSize(int32 width, int32 height, uint32 fill);

  int32 Width() const { return fWidth; }
  int32 Height() const { return fHeight; }
  int32 BytesPerRow() const { return fStride * 4; }
  int32 Stride() const { return fStride; }  // in pixels
  uint32* Pixels() { return fPixels.get(); }
  const uint32* Pixels() const { return fPixels.get(); }
  PixelRect Bounds() const { return PixelRect{0, 0, fWidth - 1, fHeight - 1}; }

  // Copies `area` of `source` to the same place here (clipped to both).
  void CopyFrom(const Surface& source, const PixelRect& area);

  // Notes that pixels in `rect` were written.
  void MarkChanged(const PixelRect& rect);
  // What changed since the last call (clipped to the buffer), and forgets it.
  PixelRect TakeChanged();
  // Counts every MarkChanged and SetSize: equal counts mean equal pixels.
  uint64 Generation() const { return fGeneration; }

 private:
  struct FreeDeleter {
    void operator()(uint32* pixels) const { std::free(pixels); }
  };

  std::unique_ptr<uint32[], FreeDeleter> fPixels;
  int32 fWidth = 0;
  int32 fHeight = 0;
  int32 fStride = 0;
  PixelRect fChanged = PixelRect::Empty();
  uint64 fGeneration = 0;
};

}  // namespace kits

#endif  // KITS_INTERFACE_SURFACE_H
