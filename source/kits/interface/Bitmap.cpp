/*
 * Ties a pixel surface, a lock and an optional tree of views into one off-screen bitmap. The
 * constructor sizes the surface and only then attaches a root view to it; the child calls forward
 * to that root. fInitStatus decides whether the accessors report the surface or empty values.
 */
#include <Bitmap.h>
#include <View.h>

#include <cmath>

#include "internal/Surface.h"

namespace {

// Pixels across an inclusive extent, or 0 when it cannot be one.
int32 PixelsAcross(float extent) {
  // Written as a negation so that a NaN extent is refused too.
  if (!(extent >= 0.0f) || extent >= float(kits::Surface::kMaxSide)) return 0;
  // Rounds to the nearest whole extent, then counts both edges: 99 gives 100 pixels, 99.5 gives
  // 101. In double, adding 0.5 loses no precision.
  return int32(std::floor(double(extent) + 0.5)) + 1;
}

}  // namespace

BBitmap::BBitmap(BRect bounds, color_space space, bool acceptsViews, bool)
    : fColorSpace(space),
      fInitStatus(B_BAD_VALUE),
      fSurface(std::make_unique<kits::Surface>()),
      fLock("bitmap"),
      fTopView(nullptr) {
  const int32 width = PixelsAcross(bounds.Width());
  const int32 height = PixelsAcross(bounds.Height());
  if (space != B_RGB32 || width == 0 || height == 0) return;
  fInitStatus = fSurface->SetSize(width, height, 0);
  if (fInitStatus != B_OK || !acceptsViews) return;
  // Bounds() is usable here only because fInitStatus is already B_OK; otherwise it would return an
  // invalid rect.
  fTopView = new BView(Bounds(), "top view", B_FOLLOW_ALL, 0);
  fTopView->fIsRoot = true;
  fTopView->attach(nullptr, this, fSurface.get());
  fTopView->replace();
}

// The views go first, while the surface and lock they were attached to still exist.
BBitmap::~BBitmap() { delete fTopView; }

status_t BBitmap::InitCheck() const { return fInitStatus; }

bool BBitmap::IsValid() const { return fInitStatus == B_OK; }

BRect BBitmap::Bounds() const {
  if (!IsValid()) return BRect();
  return BRect(0, 0, float(fSurface->Width() - 1), float(fSurface->Height() - 1));
}

color_space BBitmap::ColorSpace() const { return IsValid() ? fColorSpace : B_NO_COLOR_SPACE; }

void* BBitmap::Bits() const { return IsValid() ? fSurface->Pixels() : nullptr; }

int32 BBitmap::BitsLength() const {
  return IsValid() ? fSurface->BytesPerRow() * fSurface->Height() : 0;
}

int32 BBitmap::BytesPerRow() const { return IsValid() ? fSurface->BytesPerRow() : 0; }

void BBitmap::AddChild(BView* view) {
  // Without a top view the call does nothing, so `view` stays with the caller.
  if (fTopView != nullptr) fTopView->AddChild(view);
}

bool BBitmap::RemoveChild(BView* view) {
  return fTopView != nullptr && fTopView->RemoveChild(view);
}

int32 BBitmap::CountChildren() const { return fTopView != nullptr ? fTopView->CountChildren() : 0; }

BView* BBitmap::ChildAt(int32 index) const {
  return fTopView != nullptr ? fTopView->ChildAt(index) : nullptr;
}

BView* BBitmap::FindView(const char* name) const {
  return fTopView != nullptr ? fTopView->FindView(name) : nullptr;
}

bool BBitmap::Lock() { return fLock.Lock(); }

void BBitmap::Unlock() { fLock.Unlock(); }

bool BBitmap::IsLocked() const { return fLock.IsLocked(); }
