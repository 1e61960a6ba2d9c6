/*
 * Keeps a tree of views whose frames resolve to whole pixels in one shared surface, and draws into
 * that surface. Attaching hands the owner's window, bitmap and surface down a subtree; placing
 * then derives each view's origin and clipped area from its parent's, so a parent has to be placed
 * before its children. The drawing calls test the owner's lock, add the origin, clip to the area
 * and report the touched pixels through drawn(). Tree and geometry changes update the placement
 * first and then hand the damaged areas to the window, which paints backgrounds at once and asks
 * for Draw later.
 */
#include <Bitmap.h>
#include <View.h>
#include <Window.h>

#include <algorithm>
#include <string>

#include "internal/Raster.h"
#include "internal/Surface.h"

using kits::PixelRect;

namespace {

constexpr rgb_color kBlack = {0, 0, 0, 255};
constexpr rgb_color kWhite = {255, 255, 255, 255};

// Sums of nested origins stay inside the raster's coordinate bound.
int32 ClampCoordinate(int64 value) {
  return int32(std::clamp<int64>(value, -kits::kCoordinateLimit, kits::kCoordinateLimit));
}

// The result of ToPixel is ignored here, so `pixel` starts at 0: a coordinate refused without a
// value being stored counts as 0.
int32 PixelOrZero(float value) {
  int32 pixel = 0;
  kits::ToPixel(value, &pixel);
  return pixel;
}

}  // namespace

// Width and height are kept beside the pixel area because clipping can hide a change of size: a
// view may grow beyond its parent's edge while its visible area stays the same.
struct BView::Placement {
  BView* view;
  int32 originX;
  int32 originY;
  PixelRect area;
  float width;
  float height;
};

// The area starts as 0 to -1, which is empty with inclusive edges, so nothing counts as visible
// until the view is attached and placed.
BView::BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BHandler(name),
      fIsRoot(false),
      fFrame(frame),
      fResizingMode(resizingMode),
      fFlags(flags),
      fParent(nullptr),
      fWindow(nullptr),
      fBitmap(nullptr),
      fSurface(nullptr),
      fOriginX(0),
      fOriginY(0),
      fAreaLeft(0),
      fAreaTop(0),
      fAreaRight(-1),
      fAreaBottom(-1),
      fHighColor(kBlack),
      fLowColor(kWhite),
      fViewColor(kWhite),
      fLineCapacity(-1) {}

// Leaves the parent first, so that the parent's list keeps no pointer to this view and the window
// repaints the place without it. The whole subtree is detached before a child is deleted.
BView::~BView() {
  if (fParent != nullptr) fParent->RemoveChild(this);
  // After RemoveChild this finds null pointers and changes nothing more; for a view without a
  // parent, such as a window's top view, it is the call that unregisters the subtree.
  detach();
  for (BView* child : fChildren) {
    // With its parent cleared, the child's destructor does not call RemoveChild, which would erase
    // from fChildren while this loop walks it.
    child->fParent = nullptr;
    delete child;
  }
}

void BView::Draw(BRect) {}

void BView::FrameResized(float, float) {}

// --- The view tree ---------------------------------------------------------------

void BView::AddChild(BView* child, BView* before) {
  // A root, or a view that still has a surface, belongs to an owner already and is refused like
  // one that has a parent.
  if (child == nullptr || child == this || child->fParent != nullptr || child->fIsRoot ||
      child->fSurface != nullptr) {
    return;
  }
  // Adding an ancestor below its own descendant would close a ring, and the recursive walks over
  // children would not end.
  for (const BView* ancestor = this; ancestor != nullptr; ancestor = ancestor->fParent) {
    if (ancestor == child) return;
  }
  // When `before` is null or not a child of this view, find returns end() and the child goes last.
  auto at = std::find(fChildren.begin(), fChildren.end(), before);
  fChildren.insert(at, child);
  child->fParent = this;
  // Without a surface there is nothing to place or paint yet. The child gets its surface when this
  // subtree is attached, since attach() recurses.
  if (fSurface == nullptr) return;
  // The order matters: replace() returns at once without a surface, and visibleArea() is empty
  // until replace() has run.
  child->attach(fWindow, fBitmap, fSurface);
  child->replace();
  if (fWindow != nullptr) fWindow->repaint({child->visibleArea()});
}

bool BView::RemoveChild(BView* child) {
  auto at = std::find(fChildren.begin(), fChildren.end(), child);
  if (child == nullptr || at == fChildren.end()) return false;
  // Read before detach(), which empties the area. The repaint comes after the child has left the
  // list, so what lay under it is painted without it.
  const PixelRect area = child->visibleArea();
  fChildren.erase(at);
  child->fParent = nullptr;
  child->detach();
  if (fWindow != nullptr) fWindow->repaint({area});
  return true;
}

bool BView::RemoveSelf() { return fParent != nullptr && fParent->RemoveChild(this); }

int32 BView::CountChildren() const { return int32(fChildren.size()); }

BView* BView::ChildAt(int32 index) const {
  if (index < 0 || index >= CountChildren()) return nullptr;
  return fChildren[size_t(index)];
}

// The root is an internal view, so its direct children report no parent, and RemoveSelf() tests
// fParent itself to work for them too.
BView* BView::Parent() const { return fParent != nullptr && !fParent->fIsRoot ? fParent : nullptr; }

BWindow* BView::Window() const { return fWindow; }

BView* BView::FindView(const char* name) const {
  if (name == nullptr) return nullptr;
  // The root is skipped, so a search for its internal name does not hand it out; its descendants
  // are still searched.
  if (!fIsRoot && Name() != nullptr && std::string(Name()) == name) {
    return const_cast<BView*>(this);
  }
  for (BView* child : fChildren) {
    if (BView* found = child->FindView(name)) return found;
  }
  return nullptr;
}

// Registers each view except the root as a handler of the window, parents before children. It sets
// no position: the caller runs replace() afterwards.
void BView::attach(BWindow* window, BBitmap* bitmap, kits::Surface* surface) {
  fWindow = window;
  fBitmap = bitmap;
  fSurface = surface;
  if (window != nullptr && !fIsRoot) window->AddHandler(this);
  for (BView* child : fChildren) child->attach(window, bitmap, surface);
}

// Unregisters children before their parent, and must do so while fWindow is still set.
void BView::detach() {
  for (BView* child : fChildren) child->detach();
  if (fWindow != nullptr && !fIsRoot) fWindow->RemoveHandler(this);
  fWindow = nullptr;
  fBitmap = nullptr;
  fSurface = nullptr;
  // One less than the left edge makes the inclusive range empty: with a left of 5 the right
  // becomes 4.
  fAreaRight = fAreaLeft - 1;
}

// --- Geometry ------------------------------------------------------------------

BRect BView::Frame() const { return fFrame; }

BRect BView::Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }

void BView::MoveTo(BPoint where) { MoveTo(where.x, where.y); }

void BView::MoveTo(float x, float y) {
  BRect frame = fFrame;
  frame.OffsetTo(x, y);
  changeFrame(frame, false);
}

void BView::MoveBy(float dx, float dy) { MoveTo(fFrame.left + dx, fFrame.top + dy); }

void BView::ResizeTo(float width, float height) {
  // A size below 0 counts as 0, which still covers one pixel because edges are inclusive: left 10
  // and width 0 give right 10.
  changeFrame(BRect(fFrame.left, fFrame.top, fFrame.left + std::max(width, 0.0f),
                    fFrame.top + std::max(height, 0.0f)),
              false);
}

void BView::ResizeBy(float dw, float dh) { ResizeTo(fFrame.Width() + dw, fFrame.Height() + dh); }

uint32 BView::ResizingMode() const { return fResizingMode; }

void BView::SetResizingMode(uint32 mode) { fResizingMode = mode; }

uint32 BView::Flags() const { return fFlags; }

void BView::SetFlags(uint32 flags) { fFlags = flags; }

PixelRect BView::visibleArea() const {
  return PixelRect{fAreaLeft, fAreaTop, fAreaRight, fAreaBottom};
}

// With a parent origin of 100, a frame from 10 to 19 gets origin 110 and area 110 to 119. If the
// parent's area ends at 115, the area is cut to 110 to 115 but the origin stays 110, so view
// coordinates do not shift with clipping.
void BView::place(int32 parentX, int32 parentY, const PixelRect& parentArea) {
  const int32 left = PixelOrZero(fFrame.left);
  const int32 top = PixelOrZero(fFrame.top);
  fOriginX = ClampCoordinate(int64(parentX) + left);
  fOriginY = ClampCoordinate(int64(parentY) + top);
  const PixelRect own = {fOriginX, fOriginY,
                         ClampCoordinate(int64(parentX) + PixelOrZero(fFrame.right)),
                         ClampCoordinate(int64(parentY) + PixelOrZero(fFrame.bottom))};
  const PixelRect area = own.Intersect(parentArea);
  fAreaLeft = area.left;
  fAreaTop = area.top;
  fAreaRight = area.right;
  fAreaBottom = area.bottom;
  // Children get the clipped area, not the full frame, so a view cannot show outside any of its
  // ancestors.
  for (BView* child : fChildren) child->place(fOriginX, fOriginY, area);
}

// Starts from the parent's stored placement, which must be up to date; a view without a parent
// starts at (0, 0) with the whole surface.
void BView::replace() {
  if (fSurface == nullptr) return;
  if (fParent != nullptr) {
    place(fParent->fOriginX, fParent->fOriginY, fParent->visibleArea());
  } else {
    place(0, 0, fSurface->Bounds());
  }
}

// Adjusts the frame to a parent that grew by `dw` and `dh`. It changes frames only, so the caller
// must run replace() afterwards. Edges are not clamped: a right edge of 5 with the left-right mode
// and a `dw` of -8 becomes -3, and growing by 8 brings it back to 5.
void BView::followParent(float dw, float dh) {
  const float oldWidth = fFrame.Width();
  const float oldHeight = fFrame.Height();
  // The low four bits hold the horizontal choice and the next four the vertical one. Left, and
  // values not listed, leave the edges alone.
  switch (fResizingMode & 0x0f) {
    case B_FOLLOW_RIGHT:
      fFrame.left += dw;
      fFrame.right += dw;
      break;
    case B_FOLLOW_LEFT_RIGHT:
      fFrame.right += dw;
      break;
    case B_FOLLOW_H_CENTER:
      // Both edges move by half: a parent 10 wider shifts the view by 5 and keeps its width.
      fFrame.left += dw / 2;
      fFrame.right += dw / 2;
      break;
    default:
      break;
  }
  switch (fResizingMode & 0xf0) {
    case B_FOLLOW_BOTTOM:
      fFrame.top += dh;
      fFrame.bottom += dh;
      break;
    case B_FOLLOW_TOP_BOTTOM:
      fFrame.bottom += dh;
      break;
    case B_FOLLOW_V_CENTER:
      fFrame.top += dh / 2;
      fFrame.bottom += dh / 2;
      break;
    default:
      break;
  }
  const float ownDw = fFrame.Width() - oldWidth;
  const float ownDh = fFrame.Height() - oldHeight;
  // Children depend on this view's size, not on its place: one that only moved takes them along
  // through its origin.
  if (ownDw != 0 || ownDh != 0) {
    for (BView* child : fChildren) child->followParent(ownDw, ownDh);
  }
}

// Puts the view itself first and its descendants after it; changeFrame() relies on this when it
// takes the front entry as its own old place.
void BView::collectPlacements(std::vector<Placement>* placements) const {
  placements->push_back(Placement{const_cast<BView*>(this), fOriginX, fOriginY, visibleArea(),
                                  fFrame.Width(), fFrame.Height()});
  for (const BView* child : fChildren) child->collectPlacements(placements);
}

// Records the old placement of the subtree, adapts all frames, places them, repaints the damage
// and only then calls the hooks. The old placement must be taken first, because the damage and the
// hooks are worked out by comparing with it.
void BView::changeFrame(BRect frame, bool keepPixels) {
  // An unchanged frame causes no repaint and no FrameResized.
  if (frame == fFrame) return;
  std::vector<Placement> before;
  collectPlacements(&before);
  const float dw = frame.Width() - fFrame.Width();
  const float dh = frame.Height() - fFrame.Height();
  fFrame = frame;
  if (dw != 0 || dh != 0) {
    // Descendants' frames have to be final before replace(), which turns them into pixel areas in
    // one pass.
    for (BView* child : fChildren) child->followParent(dw, dh);
  }
  replace();
  if (fWindow != nullptr) {
    std::vector<PixelRect> damage;
    if (!keepPixels) {
      damage = {before.front().area, visibleArea()};
    } else {
      for (const Placement& was : before) {
        const BView* view = was.view;
        const PixelRect now = view->visibleArea();
        const bool moved = view->fOriginX != was.originX || view->fOriginY != was.originY;
        const bool resized =
            view->fFrame.Width() != was.width || view->fFrame.Height() != was.height;
        // The pixels of a view whose origin changed are now in the wrong place, so both its old
        // and its new area are damaged. A view that asked for full updates is treated the same
        // when its size changed.
        if (moved || (resized && (view->fFlags & B_FULL_UPDATE_ON_RESIZE) != 0)) {
          damage.push_back(was.area);
          damage.push_back(now);
          continue;
        }
        // Otherwise the pixels stay valid and only the difference is damaged: an area from 0 to 9
        // that grows to 14 repaints 10 to 14. Subtract returns how many parts it filled in.
        PixelRect parts[4];
        for (int32 i = kits::Subtract(now, was.area, parts); i > 0; --i) {
          damage.push_back(parts[i - 1]);
        }
        // The reverse difference covers what a shrinking view gave up, where its parent or a
        // sibling now shows.
        for (int32 i = kits::Subtract(was.area, now, parts); i > 0; --i) {
          damage.push_back(parts[i - 1]);
        }
      }
    }
    fWindow->repaint(damage);
  }
  // The hooks run once the whole subtree is placed, so a view that asks for its bounds in
  // FrameResized gets the new ones.
  for (const Placement& was : before) {
    BView* view = was.view;
    if ((view->fFlags & B_FRAME_EVENTS) != 0 &&
        (view->fFrame.Width() != was.width || view->fFrame.Height() != was.height)) {
      view->FrameResized(view->fFrame.Width(), view->fFrame.Height());
    }
  }
}

// Paints a view before its children, so that a child's colour ends up on top of its parent's.
void BView::paintBackground(const PixelRect& area) {
  const PixelRect part = visibleArea().Intersect(area);
  // Children lie inside this view's area, so nothing below can show either. A detached view also
  // ends here, before fSurface is used.
  if (part.IsEmpty()) return;
  // A transparent view leaves what its parent painted, but its children are still visited.
  if (fViewColor != B_TRANSPARENT_COLOR) {
    const kits::Canvas canvas = {fSurface->Pixels(), fSurface->Stride(), part};
    drawn(fSurface, kits::FillRect(canvas, part, kits::Paint::Solid(kits::PixelOf(fViewColor))));
  }
  for (BView* child : fChildren) child->paintBackground(area);
}

// Lets the window skip an update message that would lead to no Draw call.
bool BView::wantsDraw(const PixelRect& area) const {
  if (visibleArea().Intersect(area).IsEmpty()) return false;
  if ((fFlags & B_WILL_DRAW) != 0 && !fIsRoot) return true;
  for (const BView* child : fChildren) {
    if (child->wantsDraw(area)) return true;
  }
  return false;
}

void BView::drawUpdate(const PixelRect& area) {
  const PixelRect part = visibleArea().Intersect(area);
  if (part.IsEmpty()) return;
  if ((fFlags & B_WILL_DRAW) != 0 && !fIsRoot) {
    // Surface pixels become view coordinates by taking off the origin: with origin 100, a part
    // from 110 to 115 is passed as 10 to 15.
    Draw(BRect(float(part.left - fOriginX), float(part.top - fOriginY),
               float(part.right - fOriginX), float(part.bottom - fOriginY)));
  }
  // Draw may add or remove children: walk the ones there were, still ours.
  const std::vector<BView*> children = fChildren;
  for (BView* child : children) {
    if (child->fParent == this) child->drawUpdate(area);
  }
}

// --- Colours and pen -----------------------------------------------------------

void BView::SetHighColor(rgb_color color) { fHighColor = color; }

void BView::SetHighColor(uint8 red, uint8 green, uint8 blue, uint8 alpha) {
  fHighColor = make_color(red, green, blue, alpha);
}

rgb_color BView::HighColor() const { return fHighColor; }

void BView::SetLowColor(rgb_color color) { fLowColor = color; }

void BView::SetLowColor(uint8 red, uint8 green, uint8 blue, uint8 alpha) {
  fLowColor = make_color(red, green, blue, alpha);
}

rgb_color BView::LowColor() const { return fLowColor; }

void BView::SetViewColor(rgb_color color) { fViewColor = color; }

void BView::SetViewColor(uint8 red, uint8 green, uint8 blue, uint8 alpha) {
  fViewColor = make_color(red, green, blue, alpha);
}

rgb_color BView::ViewColor() const { return fViewColor; }

void BView::MovePenTo(BPoint where) { fPen = where; }

void BView::MovePenTo(float x, float y) { fPen = BPoint(x, y); }

BPoint BView::PenLocation() const { return fPen; }

// --- Drawing -------------------------------------------------------------------

kits::Surface* BView::drawableSurface() const {
  // A view without an owner stops here, so the next line needs to choose only between the window's
  // lock and the bitmap's.
  if (fSurface == nullptr) return nullptr;
  const bool locked = fWindow != nullptr ? fWindow->IsLocked() : fBitmap->IsLocked();
  return locked ? fSurface : nullptr;
}

// The result is not clipped and may reach outside the view; the canvas does the clipping. With
// origin 110, a rect from 0 to 9 becomes 110 to 119.
bool BView::toSurface(BRect rect, PixelRect* area) const {
  if (!(rect.left <= rect.right && rect.top <= rect.bottom)) return false;  // NaN too
  int32 left, top, right, bottom;
  if (!kits::ToPixel(rect.left, &left) || !kits::ToPixel(rect.top, &top) ||
      !kits::ToPixel(rect.right, &right) || !kits::ToPixel(rect.bottom, &bottom)) {
    return false;
  }
  *area = PixelRect{fOriginX + left, fOriginY + top, fOriginX + right, fOriginY + bottom};
  return true;
}

// On failure `x` may already be written while `y` is not, so callers must use neither.
bool BView::toSurface(BPoint point, int32* x, int32* y) const {
  if (!kits::ToPixel(point.x, x) || !kits::ToPixel(point.y, y)) return false;
  *x += fOriginX;
  *y += fOriginY;
  return true;
}

// Every drawing call ends here with the pixels it touched. A shape clipped away entirely gives an
// empty area and does not count as a change to the window.
void BView::drawn(kits::Surface* surface, const PixelRect& area) {
  if (area.IsEmpty()) return;
  surface->MarkChanged(area);
  if (fWindow != nullptr) fWindow->changed();
}

void BView::FillRect(BRect rect, pattern fill) {
  kits::Surface* surface = drawableSurface();
  PixelRect area;
  if (surface == nullptr || !toSurface(rect, &area)) return;
  // The canvas carries the visible area as its clip, so `area` may be larger than the view.
  const kits::Canvas canvas = {surface->Pixels(), surface->Stride(), visibleArea()};
  const kits::Paint paint = {kits::PixelOf(fHighColor), kits::PixelOf(fLowColor), fill};
  drawn(surface, kits::FillRect(canvas, area, paint));
}

void BView::FillEllipse(BRect rect, pattern fill) {
  kits::Surface* surface = drawableSurface();
  PixelRect box;
  if (surface == nullptr || !toSurface(rect, &box)) return;
  const kits::Canvas canvas = {surface->Pixels(), surface->Stride(), visibleArea()};
  const kits::Paint paint = {kits::PixelOf(fHighColor), kits::PixelOf(fLowColor), fill};
  drawn(surface, kits::FillEllipse(canvas, box, paint));
}

// A centre at 10 with radius 3 spans 7 to 13, seven pixels. A negative radius gives an inverted
// rect, which draws nothing.
void BView::FillEllipse(BPoint center, float xRadius, float yRadius, pattern fill) {
  FillEllipse(BRect(center.x - xRadius, center.y - yRadius, center.x + xRadius, center.y + yRadius),
              fill);
}

void BView::StrokeLine(BPoint start, BPoint end, pattern stroke) {
  // The pen moves even when nothing can be drawn, so a chain of lines continues from the right
  // point.
  fPen = end;
  kits::Surface* surface = drawableSurface();
  int32 x0, y0, x1, y1;
  if (surface == nullptr || !toSurface(start, &x0, &y0) || !toSurface(end, &x1, &y1)) return;
  const kits::Canvas canvas = {surface->Pixels(), surface->Stride(), visibleArea()};
  const kits::Paint paint = {kits::PixelOf(fHighColor), kits::PixelOf(fLowColor), stroke};
  drawn(surface, kits::StrokeLine(canvas, x0, y0, x1, y1, paint));
}

// The pen is passed by value, so the other overload can overwrite fPen without losing the start.
void BView::StrokeLine(BPoint end, pattern stroke) { StrokeLine(fPen, end, stroke); }

void BView::BeginLineArray(int32 count) {
  fLines.clear();
  // -1 rather than 0 marks "no batch", which is what AddLine and EndLineArray test for.
  fLineCapacity = count < 1 ? -1 : count;
  // Reserve for what a frame usually holds, not for whatever count says.
  if (fLineCapacity > 0) fLines.reserve(size_t(std::min(fLineCapacity, int32(1024))));
}

void BView::AddLine(BPoint start, BPoint end, rgb_color color) {
  if (fLineCapacity < 0 || int32(fLines.size()) >= fLineCapacity) return;
  fLines.push_back(Line{start, end, color});
}

// Lines are turned into surface pixels here, not in AddLine, so the view's origin and clip at this
// moment apply.
void BView::EndLineArray() {
  if (fLineCapacity < 0) return;
  // Closed before the surface is asked for, so the batch ends and its lines are dropped even when
  // drawing is not allowed.
  fLineCapacity = -1;
  kits::Surface* surface = drawableSurface();
  if (surface != nullptr) {
    const kits::Canvas canvas = {surface->Pixels(), surface->Stride(), visibleArea()};
    PixelRect changed = PixelRect::Empty();
    for (const Line& line : fLines) {
      int32 x0, y0, x1, y1;
      // One line with an unusable coordinate is skipped; the rest of the batch is still drawn.
      if (!toSurface(line.start, &x0, &y0) || !toSurface(line.end, &x1, &y1)) continue;
      changed = changed.Union(
          kits::StrokeLine(canvas, x0, y0, x1, y1, kits::Paint::Solid(kits::PixelOf(line.color))));
    }
    // The union is reported once, so a batch counts as one change to the window rather than one
    // for each line.
    drawn(surface, changed);
  }
  fLines.clear();
}

void BView::DrawBitmap(const BBitmap* bitmap, BPoint where) {
  kits::Surface* surface = drawableSurface();
  int32 x, y;
  // A bitmap whose surface is also the target is refused, since the copy would read and write the
  // same pixels.
  if (surface == nullptr || bitmap == nullptr || !bitmap->IsValid() ||
      bitmap->ColorSpace() != B_RGB32 || bitmap->fSurface.get() == surface ||
      !toSurface(where, &x, &y)) {
    return;
  }
  const kits::Surface& source = *bitmap->fSurface;
  const kits::Canvas canvas = {surface->Pixels(), surface->Stride(), visibleArea()};
  drawn(surface, kits::CopyPixels(canvas, source.Pixels(), source.Stride(), source.Width(),
                                  source.Height(), x, y));
}

void BView::DrawBitmap(const BBitmap* bitmap) { DrawBitmap(bitmap, fPen); }

void BView::Invalidate() { Invalidate(Bounds()); }

// The background is painted within this call, while Draw waits for the window's update message.
// Without the owner's lock, or in a bitmap, nothing happens.
void BView::Invalidate(BRect rect) {
  PixelRect area;
  if (fWindow == nullptr || drawableSurface() == nullptr || !toSurface(rect, &area)) return;
  fWindow->repaint({area.Intersect(visibleArea())});
}

void BView::Flush() const {
  if (fWindow != nullptr) fWindow->Flush();
}

void BView::Sync() const { Flush(); }
