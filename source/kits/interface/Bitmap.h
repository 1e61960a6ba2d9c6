// BBitmap: an off-screen 32-bit frame buffer. One that accepts views lets
// views draw into it (AddChild takes them; they are deleted with the
// bitmap); it has its own lock, which drawing into its views needs. Bits()
// may be read and written by whoever holds that lock (or by the only thread
// that uses the bitmap). Any thread may Lock.
#ifndef _BITMAP_H
#define _BITMAP_H

#include <GraphicsDefs.h>
#include <Locker.h>
#include <Rect.h>

#include <memory>

class BView;

namespace kits {
class Surface;
}

class BBitmap {
 public:
  // A bitmap of `bounds`'s size (inclusive edges: (0, 0, 99, 49) is 100 x 50
  // pixels), all pixels 0. Only B_RGB32 is supported: any other colour space,
  // an invalid rect or one too large gives InitCheck() != B_OK and no bits.
  // `needsContiguous` is accepted; the memory always is.
  BBitmap(BRect bounds, color_space space, bool acceptsViews = false, bool needsContiguous = false);
  // Deletes the views it holds.
  virtual ~BBitmap();

  BBitmap(const BBitmap&) = delete;
  BBitmap& operator=(const BBitmap&) = delete;

  status_t InitCheck() const;  // B_OK, B_BAD_VALUE or B_NO_MEMORY
  bool IsValid() const;
  BRect Bounds() const;  // with its left-top corner at (0, 0)
  color_space ColorSpace() const;
  void* Bits() const;  // rows from the top, BytesPerRow() apart; null if invalid
  int32 BitsLength() const;
  int32 BytesPerRow() const;

  // For bitmaps that accept views (ignored for the others), lock held.
  void AddChild(BView* view);
  bool RemoveChild(BView* view);
  int32 CountChildren() const;
  BView* ChildAt(int32 index) const;
  BView* FindView(const char* name) const;

  // Re-entrant.
  bool Lock() KN_ACQUIRE(fLock);
  void Unlock() KN_RELEASE(fLock);
  bool IsLocked() const;  // by the calling thread

 private:
  friend class BView;

  // Constant after construction.
  const color_space fColorSpace;
  status_t fInitStatus;
  std::unique_ptr<kits::Surface> fSurface;
  BLocker fLock;
  // Holds the views; null unless the bitmap accepts them. Its tree is
  // guarded by fLock.
  BView* fTopView;
};

#endif  // _BITMAP_H
