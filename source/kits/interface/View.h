// BView: a rectangle of a window or of a bitmap that draws into its owner's
// 32-bit frame buffer, with children of its own. A view added to a parent
// (AddChild) belongs to it and is deleted with it; RemoveChild gives it back.
// Threads: once attached, call it only while holding the owner's lock (the
// window's, or the bitmap's); drawing without that lock does nothing. The
// hooks run with that lock held.
#ifndef _VIEW_H
#define _VIEW_H

#include <GraphicsDefs.h>
#include <Handler.h>
#include <Point.h>
#include <Rect.h>

#include <vector>

class BBitmap;
class BWindow;

namespace kits {
class Surface;
struct PixelRect;
}  // namespace kits

// Resizing modes: how a view's edges follow its parent when the parent's size
// changes. One horizontal and one vertical choice, or'ed.
enum : uint32 {
  B_FOLLOW_LEFT = 0x0001,        // both sides keep their distance to the left edge
  B_FOLLOW_RIGHT = 0x0002,       // both sides keep their distance to the right edge
  B_FOLLOW_LEFT_RIGHT = 0x0003,  // the left side to the left edge, the right side to the right
  B_FOLLOW_H_CENTER = 0x0004,    // keeps its place relative to the centre
  B_FOLLOW_TOP = 0x0010,
  B_FOLLOW_BOTTOM = 0x0020,
  B_FOLLOW_TOP_BOTTOM = 0x0030,
  B_FOLLOW_V_CENTER = 0x0040,
  B_FOLLOW_NONE = B_FOLLOW_LEFT | B_FOLLOW_TOP,
  B_FOLLOW_ALL_SIDES = B_FOLLOW_LEFT_RIGHT | B_FOLLOW_TOP_BOTTOM,
  B_FOLLOW_ALL = B_FOLLOW_ALL_SIDES,
};

// View flags.
enum : uint32 {
  B_WILL_DRAW = 0x0001,              // Draw is called for updates of the view
  B_FRAME_EVENTS = 0x0002,           // FrameResized is called when its size changes
  B_FULL_UPDATE_ON_RESIZE = 0x0004,  // a resize redraws all of it, not just what is new
};

class BView : public BHandler {
 public:
  // `frame` in the parent's coordinates (inclusive edges).
  BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);
  // Deletes the children; a view still attached removes itself first.
  ~BView() override;

  // --- Hooks -----------------------------------------------------------------
  // For B_WILL_DRAW views, on the window's thread: draw what lies in
  // `updateRect` (view coordinates). Drawing persists in the frame buffer, so
  // this is asked only when the window is first shown, when the view is added
  // to a shown window, after Invalidate and for newly uncovered parts. The
  // background (view colour) is already painted there. Views in bitmaps are
  // never asked.
  virtual void Draw(BRect updateRect);
  // For B_FRAME_EVENTS views, when the size changed (new Bounds() width and
  // height), on the thread that resized the window or view.
  virtual void FrameResized(float newWidth, float newHeight);

  // --- The view tree ---------------------------------------------------------
  // Takes `child` (which must have no parent) and puts it before `before`, or
  // last. Ignored for a child that has a parent, or for null.
  void AddChild(BView* child, BView* before = nullptr);
  // Hands `child` back to the caller; false when it is not a child of ours.
  bool RemoveChild(BView* child);
  bool RemoveSelf();
  int32 CountChildren() const;
  BView* ChildAt(int32 index) const;  // null out of range
  BView* Parent() const;              // null for a window's or bitmap's own children
  // The window the view is in; null when it is in none (also in a bitmap).
  BWindow* Window() const;
  // This view or a descendant named `name` (depth first), or null.
  BView* FindView(const char* name) const;

  // --- Geometry --------------------------------------------------------------
  BRect Frame() const;   // in the parent's coordinates
  BRect Bounds() const;  // (0, 0, width, height) in its own
  void MoveTo(BPoint where);
  void MoveTo(float x, float y);
  void MoveBy(float dx, float dy);
  void ResizeTo(float width, float height);
  void ResizeBy(float dw, float dh);
  uint32 ResizingMode() const;
  void SetResizingMode(uint32 mode);
  uint32 Flags() const;
  void SetFlags(uint32 flags);

  // --- Colours and pen -------------------------------------------------------
  void SetHighColor(rgb_color color);
  void SetHighColor(uint8 red, uint8 green, uint8 blue, uint8 alpha = 255);
  rgb_color HighColor() const;  // black at first
  void SetLowColor(rgb_color color);
  void SetLowColor(uint8 red, uint8 green, uint8 blue, uint8 alpha = 255);
  rgb_color LowColor() const;  // white at first
  // The background painted under the view's drawing (white at first);
  // B_TRANSPARENT_COLOR paints none. Takes effect at the next update.
  void SetViewColor(rgb_color color);
  void SetViewColor(uint8 red, uint8 green, uint8 blue, uint8 alpha = 255);
  rgb_color ViewColor() const;
  void MovePenTo(BPoint where);
  void MovePenTo(float x, float y);
  BPoint PenLocation() const;  // (0, 0) at first

  // --- Drawing (view coordinates; owner locked) ------------------------------
  // Pixels sit on integer coordinates and a shape covers the pixels of its
  // edges: FillRect(BRect(0, 0, 9, 9)) fills 10 x 10. Coordinates are rounded
  // to the nearest pixel; a rect whose right lies left of its left (or
  // bottom above top) draws nothing, as does any coordinate that is not a
  // number. Everything is clipped to the view and its parents.
  void FillRect(BRect rect, pattern fill = B_SOLID_HIGH);
  // The ellipse inscribed in `rect`, touching the middle of each edge.
  void FillEllipse(BRect rect, pattern fill = B_SOLID_HIGH);
  void FillEllipse(BPoint center, float xRadius, float yRadius, pattern fill = B_SOLID_HIGH);
  // One pixel wide, both ends included; the pen moves to `end`.
  void StrokeLine(BPoint start, BPoint end, pattern stroke = B_SOLID_HIGH);
  void StrokeLine(BPoint end, pattern stroke = B_SOLID_HIGH);  // from the pen
  // A batch of up to `count` solid lines, each in its own colour, drawn when
  // the batch ends. Lines beyond `count`, and lines outside a batch, are
  // dropped; a count below 1 starts no batch. A new Begin drops an unfinished
  // batch.
  void BeginLineArray(int32 count);
  void AddLine(BPoint start, BPoint end, rgb_color color);
  void EndLineArray();
  // Copies the bitmap's pixels with its left-top corner at `where` (at the
  // pen for the one-argument form). Only B_RGB32 bitmaps are drawn; drawing
  // a bitmap into one of its own views draws nothing.
  void DrawBitmap(const BBitmap* bitmap, BPoint where);
  void DrawBitmap(const BBitmap* bitmap);
  // Asks for the background and Draw of the whole view, or of `rect`, on the
  // window's thread.
  void Invalidate();
  void Invalidate(BRect rect);
  // Drawing reaches the frame buffer at once; Flush asks for the window to be
  // presented soon, Sync does the same (neither waits, so both are safe with
  // the lock held). For views in bitmaps both do nothing.
  void Flush() const;
  void Sync() const;

 private:
  friend class BWindow;
  friend class BBitmap;

  struct Line {
    BPoint start;
    BPoint end;
    rgb_color color;
  };
  // Where a view of a subtree sat before a geometry change.
  struct Placement;

  // The frame buffer to draw into, or null when drawing is not allowed now.
  kits::Surface* drawableSurface() const;
  // View coordinates to whole surface pixels; false for NaN or an inverted rect.
  bool toSurface(BRect rect, kits::PixelRect* area) const;
  bool toSurface(BPoint point, int32* x, int32* y) const;
  kits::PixelRect visibleArea() const;
  void drawn(kits::Surface* surface, const kits::PixelRect& area);

  void attach(BWindow* window, BBitmap* bitmap, kits::Surface* surface);
  void detach();
  // Recomputes where the subtree lies in the surface, from the parent's
  // origin and visible area.
  void place(int32 parentX, int32 parentY, const kits::PixelRect& parentArea);
  void replace();
  void followParent(float dw, float dh);
  // Applies `frame`; with `keepPixels` (a window being resized) only what
  // became visible is painted afresh, otherwise the view's old and new areas.
  void changeFrame(BRect frame, bool keepPixels);
  void collectPlacements(std::vector<Placement>* placements) const;
  void paintBackground(const kits::PixelRect& area);
  // Whether a B_WILL_DRAW view of the subtree shows in `area`.
  bool wantsDraw(const kits::PixelRect& area) const;
  void drawUpdate(const kits::PixelRect& area);

  // Set by the owner right after construction, then constant.
  bool fIsRoot;  // a window's or bitmap's own top view

  // Guarded by the owner's lock (before attachment: by the creator).
  BRect fFrame;
  uint32 fResizingMode;
  uint32 fFlags;
  BView* fParent;
  std::vector<BView*> fChildren;
  BWindow* fWindow;
  BBitmap* fBitmap;
  kits::Surface* fSurface;
  // Where our (0, 0) lies in the surface, and the part of the surface that
  // is ours and visible (inclusive, whole pixels; empty when not attached).
  int32 fOriginX;
  int32 fOriginY;
  int32 fAreaLeft;
  int32 fAreaTop;
  int32 fAreaRight;
  int32 fAreaBottom;
  rgb_color fHighColor;
  rgb_color fLowColor;
  rgb_color fViewColor;
  BPoint fPen;
  std::vector<Line> fLines;
  int32 fLineCapacity;  // -1: no batch open
};

#endif  // _VIEW_H
