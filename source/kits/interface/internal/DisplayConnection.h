// DisplayConnection: the presenter's connection to a window system, in the
// kit's own terms (windows by number, B_RGB32 surfaces, a few events).
// Internal to the interface kit. Not thread-safe: one thread (the
// presenter's) makes every call.
#ifndef KITS_INTERFACE_DISPLAY_CONNECTION_H
#define KITS_INTERFACE_DISPLAY_CONNECTION_H

#include <SupportDefs.h>

#include <memory>
#include <string>

#include "Surface.h"

namespace kits {

typedef uint64 DisplayWindow;  // 0 is none

// Where a window's content sits on the screen, in pixels.
struct DisplayGeometry {
  int32 x;
  int32 y;
  int32 width;
  int32 height;

  bool operator==(const DisplayGeometry& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
  bool operator!=(const DisplayGeometry& other) const { return !(*this == other); }
};

struct DisplayEvent {
  enum Kind {
    kConfigured,      // geometry: where the content now is
    kCloseRequested,  // the user asked to close it
    kFocusChanged,    // focused
    kExposed,         // area must be drawn again
    kMapped,
    kUnmapped,
  };
  Kind kind;
  DisplayWindow window;
  DisplayGeometry geometry;
  PixelRect area;
  bool focused;
};

class DisplayConnection {
 public:
  virtual ~DisplayConnection() = default;

  // Becomes readable when events may be waiting.
  virtual int FileDescriptor() const = 0;
  virtual int32 ScreenWidth() const = 0;
  virtual int32 ScreenHeight() const = 0;
  // The connection broke: the calls below do nothing from then on.
  virtual bool IsLost() const = 0;

  // A new window, not yet shown; 0 when it cannot be made.
  virtual DisplayWindow CreateWindow(const DisplayGeometry& geometry, bool decorated,
                                     bool resizable) = 0;
  virtual void DestroyWindow(DisplayWindow window) = 0;
  virtual void SetTitle(DisplayWindow window, const std::string& title) = 0;
  virtual void SetGeometry(DisplayWindow window, const DisplayGeometry& geometry,
                           bool resizable) = 0;
  virtual void SetVisible(DisplayWindow window, bool visible) = 0;
  // Raises it and asks for the focus (directly too when `viewable`).
  virtual void Activate(DisplayWindow window, bool viewable) = 0;
  // Shows `area` of `pixels` (a copy of the window's whole buffer) at the same
  // place in the window.
  virtual void Put(DisplayWindow window, const Surface& pixels, const PixelRect& area) = 0;
  // Takes the next event that has arrived, without waiting; false for none.
  virtual bool NextEvent(DisplayEvent* event) = 0;
  // Whether events were already read from the connection (by a Sync, say)
  // and wait in memory, where the descriptor cannot tell of them.
  virtual bool HasQueuedEvents() = 0;
  virtual void Flush() = 0;
  // Flushes and waits until the display has handled everything sent.
  virtual void Sync() = 0;
};

// Connects to the display `name`; null when it cannot be reached, cannot show
// 24-bit true colour, or the library was built without a window system (a
// line on standard output says which, except for that last case).
std::unique_ptr<DisplayConnection> OpenDisplay(const std::string& name);

}  // namespace kits

#endif  // KITS_INTERFACE_DISPLAY_CONNECTION_H
