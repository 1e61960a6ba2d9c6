// The X11 connection. Every call comes from the presenter thread, so the
// connection needs no XInitThreads. Xlib's error handlers are process-wide:
// protocol errors (a window that went, a focus that was refused) are
// ignored, and a connection that breaks marks itself lost instead of ending
// the process.
#include "DisplayConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <mutex>

namespace kits {

namespace {

// Xlib's default handler ends the process, so even an empty one matters. Requests are buffered and
// sent without waiting, so an error usually arrives during some later call and the call that
// caused it can't report it.
int IgnoreProtocolError(::Display*, XErrorEvent*) { return 0; }
int ReturnFromIOError(::Display*) { return 0; }

// The byte order of our pixel words in memory.
constexpr int kHostByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;

// Owns the connection. The methods that send requests or read events test fLost first, because
// after a break there is no server left to talk to; callers learn of the break through IsLost.
class X11Display : public DisplayConnection {
 public:
  // Takes ownership of `display`. `visual` must be the one MatchingVisual accepted, since
  // CreateWindow and Put rely on its depth of 24.
  X11Display(::Display* display, Visual* visual)
      : fDisplay(display), fScreen(DefaultScreen(display)), fVisual(visual) {
    // False makes the server create an atom that does not exist yet. Each lookup waits for a
    // reply, so the results are kept for the life of the connection.
    fProtocols = XInternAtom(fDisplay, "WM_PROTOCOLS", False);
    fDeleteWindow = XInternAtom(fDisplay, "WM_DELETE_WINDOW", False);
    fNetWmName = XInternAtom(fDisplay, "_NET_WM_NAME", False);
    fUtf8String = XInternAtom(fDisplay, "UTF8_STRING", False);
    fNetActiveWindow = XInternAtom(fDisplay, "_NET_ACTIVE_WINDOW", False);
    fMotifHints = XInternAtom(fDisplay, "_MOTIF_WM_HINTS", False);
#ifdef KITS_HAVE_IO_ERROR_EXIT_HANDLER
    // The object is handed over as a plain pointer, so it must stay at this address until the
    // destructor closes the connection.
    XSetIOErrorExitHandler(fDisplay, &X11Display::connectionLost, this);
#endif
  }
  ~X11Display() override { XCloseDisplay(fDisplay); }

  // For polling. A quiet descriptor does not prove that no event waits, because Xlib may already
  // have read some into its own queue; check HasQueuedEvents before sleeping on it.
  int FileDescriptor() const override { return ConnectionNumber(fDisplay); }
  int32 ScreenWidth() const override { return DisplayWidth(fDisplay, fScreen); }
  int32 ScreenHeight() const override { return DisplayHeight(fDisplay, fScreen); }
  bool IsLost() const override { return fLost; }

  // Gives 0 on failure. The window starts unmapped and appears only with SetVisible. Width and
  // height must be above zero, as X refuses an empty window.
  DisplayWindow CreateWindow(const DisplayGeometry& geometry, bool decorated,
                             bool resizable) override {
    if (fLost) return 0;
    XSetWindowAttributes attributes = {};
    // Without a background the server does not paint exposed parts first, which avoids a flash
    // before Put fills them.
    attributes.background_pixmap = None;
    // Keeps the old pixels at the top left when the size changes; the default gravity would
    // discard them.
    attributes.bit_gravity = NorthWestGravity;
    // These masks deliver what translate handles: Expose, then configure, map and unmap, then
    // focus. Client messages come without a mask.
    attributes.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask;
    const Window window =
        XCreateWindow(fDisplay, RootWindow(fDisplay, fScreen), geometry.x, geometry.y,
                      unsigned(geometry.width), unsigned(geometry.height), 0, 24, InputOutput,
                      fVisual, CWBackPixmap | CWBitGravity | CWEventMask, &attributes);
    // The connection can also break inside the call above, so the flag is tested again.
    if (fLost || window == None) return 0;
    // With this protocol announced, a window manager's close button sends a message that translate
    // reports as kCloseRequested, instead of cutting the connection.
    XSetWMProtocols(fDisplay, window, &fDeleteWindow, 1);
    setSizeHints(window, geometry, resizable);
    XWMHints hints = {};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    XSetWMHints(fDisplay, window, &hints);
    // XClassHint takes non-const pointers, hence arrays and not literals.
    char name[] = "kits-window";
    char className[] = "Kits";
    XClassHint classHint = {name, className};
    XSetClassHint(fDisplay, window, &classHint);
    if (!decorated) {
      // flags: decorations given; decorations: none.
      long motif[5] = {2, 0, 0, 0, 0};
      // Format 32 data is passed as an array of long, even where long has 64 bits; the 5 counts
      // items, not bytes.
      XChangeProperty(fDisplay, window, fMotifHints, fMotifHints, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(motif), 5);
    }
    return window;
  }

  void DestroyWindow(DisplayWindow window) override {
    if (!fLost) XDestroyWindow(fDisplay, Window(window));
  }

  void SetTitle(DisplayWindow window, const std::string& title) override {
    if (fLost) return;
    XStoreName(fDisplay, Window(window), title.c_str());
    // XStoreName sets the older WM_NAME; this sets the UTF-8 title that newer window managers
    // prefer. The length leaves out the closing zero.
    XChangeProperty(fDisplay, Window(window), fNetWmName, fUtf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  }

  void SetGeometry(DisplayWindow window, const DisplayGeometry& geometry, bool resizable) override {
    if (fLost) return;
    // The hints go first. A fixed 300x200 window has 300x200 as both minimum and maximum, so a
    // window manager could refuse a move to 400x250 until the limits are replaced.
    setSizeHints(Window(window), geometry, resizable);
    XMoveResizeWindow(fDisplay, Window(window), geometry.x, geometry.y, unsigned(geometry.width),
                      unsigned(geometry.height));
  }

  void SetVisible(DisplayWindow window, bool visible) override {
    if (fLost) return;
    if (visible) {
      XMapRaised(fDisplay, Window(window));
    } else {
      // Unlike a plain unmap, this also sends the root window a synthetic UnmapNotify, so the
      // window manager lets go of a window that is iconified.
      XWithdrawWindow(fDisplay, Window(window), fScreen);
    }
  }

  // `viewable` must tell whether the window is really on screen: X answers a focus request for an
  // unviewable window with an error.
  void Activate(DisplayWindow window, bool viewable) override {
    if (fLost) return;
    XRaiseWindow(fDisplay, Window(window));
    // A window manager hands the focus out when asked this way...
    XEvent request = {};
    request.xclient.type = ClientMessage;
    request.xclient.window = Window(window);
    request.xclient.message_type = fNetActiveWindow;
    request.xclient.format = 32;
    request.xclient.data.l[0] = 1;  // from an application
    request.xclient.data.l[1] = CurrentTime;
    // Window managers select the substructure events of the root window, so this mask is what
    // brings the message to them.
    XSendEvent(fDisplay, RootWindow(fDisplay, fScreen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &request);
    // ...and without one, the window takes it itself.
    if (viewable) XSetInputFocus(fDisplay, Window(window), RevertToParent, CurrentTime);
  }

  void Put(DisplayWindow window, const Surface& pixels, const PixelRect& area) override {
    // `area` counts from the top left of both surface and window; clipping keeps Xlib from reading
    // outside the surface's memory.
    const PixelRect visible = area.Intersect(pixels.Bounds());
    if (fLost || visible.IsEmpty()) return;
    // The image only wraps the surface's memory, with no copy. The const_cast satisfies the
    // signature; XPutImage just reads the pixels.
    XImage* image =
        XCreateImage(fDisplay, fVisual, 24, ZPixmap, 0,
                     reinterpret_cast<char*>(const_cast<uint32*>(pixels.Pixels())),
                     unsigned(pixels.Width()), unsigned(pixels.Height()), 32, pixels.BytesPerRow());
    if (image == nullptr) return;
    // XCreateImage fills in the server's byte order. Stating ours makes Xlib swap bytes when the
    // two differ.
    image->byte_order = kHostByteOrder;
    XPutImage(fDisplay, Window(window), DefaultGC(fDisplay, fScreen), image, visible.left,
              visible.top, visible.left, visible.top, unsigned(visible.Width()),
              unsigned(visible.Height()));
    image->data = nullptr;  // the surface's, not Xlib's to free
    XDestroyImage(image);
  }

  // Does not block: XNextEvent runs only after XPending has found an event. Events that translate
  // drops are skipped. On false, `out` may still have been partly written.
  bool NextEvent(DisplayEvent* out) override {
    while (!fLost && XPending(fDisplay) > 0) {
      XEvent event;
      XNextEvent(fDisplay, &event);
      // If the connection broke during the read, `event` holds nothing to translate.
      if (fLost) return false;
      if (translate(event, out)) return true;
    }
    return false;
  }

  // QueuedAlready neither reads the socket nor flushes. Calls that wait for a reply, such as Sync
  // or the coordinate lookup in translate, can move events into this queue.
  bool HasQueuedEvents() override { return !fLost && XEventsQueued(fDisplay, QueuedAlready) > 0; }

  void Flush() override {
    if (!fLost) XFlush(fDisplay);
  }

  void Sync() override {
    // Waits until the server has handled every request sent so far; False keeps the queued events
    // instead of discarding them.
    if (!fLost) XSync(fDisplay, False);
  }

 private:
  static void connectionLost(::Display*, void* self) {
    static_cast<X11Display*>(self)->fLost = true;
  }

  void setSizeHints(Window window, const DisplayGeometry& geometry, bool resizable) {
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) return;
    // The US flags present the geometry as the user's choice, which window managers tend to honour
    // over their own placement.
    hints->flags = USPosition | USSize | PPosition | PSize;
    hints->x = geometry.x;
    hints->y = geometry.y;
    hints->width = geometry.width;
    hints->height = geometry.height;
    if (!resizable) {
      hints->flags |= PMinSize | PMaxSize;
      // Equal minimum and maximum are how a fixed size is expressed. The property is replaced
      // whole, so a later call with `resizable` true drops the limits again.
      hints->min_width = hints->max_width = geometry.width;
      hints->min_height = hints->max_height = geometry.height;
    }
    XSetWMNormalHints(fDisplay, window, hints);
    XFree(hints);
  }

  bool translate(const XEvent& event, DisplayEvent* out) {
    out->window = event.xany.window;
    switch (event.type) {
      case ConfigureNotify: {
        const XConfigureEvent& configure = event.xconfigure;
        int x = configure.x;
        int y = configure.y;
        // A real event gives the place within a window manager's frame; the
        // screen position is asked for. A synthetic one gives it already.
        if (!configure.send_event) {
          Window child;
          // Maps the window's own origin to the root: at (4, 24) inside a borderless frame at
          // (100, 50), it gives (104, 74). This waits for a reply from the server.
          XTranslateCoordinates(fDisplay, configure.window, RootWindow(fDisplay, fScreen), 0, 0, &x,
                                &y, &child);
        }
        out->kind = DisplayEvent::kConfigured;
        out->geometry = DisplayGeometry{x, y, configure.width, configure.height};
        return true;
      }
      case ClientMessage:
        // The format is checked before data.l is read, as the union holds longs only for format
        // 32.
        if (event.xclient.message_type != fProtocols || event.xclient.format != 32 ||
            Atom(event.xclient.data.l[0]) != fDeleteWindow) {
          return false;
        }
        out->kind = DisplayEvent::kCloseRequested;
        return true;
      case FocusIn:
      case FocusOut:
        // Focus moving to a child, following the pointer, or borrowed by a keyboard grab does not
        // change which window is active, so these are dropped.
        if (event.xfocus.detail == NotifyInferior || event.xfocus.detail == NotifyPointer ||
            event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab) {
          return false;
        }
        out->kind = DisplayEvent::kFocusChanged;
        out->focused = event.type == FocusIn;
        return true;
      case Expose: {
        const XExposeEvent& expose = event.xexpose;
        out->kind = DisplayEvent::kExposed;
        // PixelRect includes its right and bottom edges: x 10 with width 50 gives right 59.
        out->area = PixelRect{expose.x, expose.y, expose.x + expose.width - 1,
                              expose.y + expose.height - 1};
        return true;
      }
      case MapNotify:
        out->kind = DisplayEvent::kMapped;
        return true;
      case UnmapNotify:
        out->kind = DisplayEvent::kUnmapped;
        return true;
      default:
        return false;
    }
  }

  // Constant after construction.
  ::Display* const fDisplay;
  const int fScreen;
  Visual* const fVisual;
  Atom fProtocols;
  Atom fDeleteWindow;
  Atom fNetWmName;
  Atom fUtf8String;
  Atom fNetActiveWindow;
  Atom fMotifHints;
  // Set by Xlib's exit handler, on the presenter thread as well.
  bool fLost = false;
};

// The default visual, when it is 24-bit true colour in 32-bit pixels with
// red, green and blue in the low three bytes, as our surfaces hold them.
Visual* MatchingVisual(::Display* display) {
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  // A 16-bit screen, or one with red and blue exchanged, fails here, because Put sends surface
  // pixels without converting colours.
  if (DefaultDepth(display, screen) != 24 || visual->c_class != TrueColor ||
      visual->red_mask != 0xff0000 || visual->green_mask != 0x00ff00 ||
      visual->blue_mask != 0x0000ff) {
    return nullptr;
  }
  int count = 0;
  // Depth 24 does not settle the storage: a server may pack such pixels into 3 bytes, which would
  // not fit the surface's 4-byte words.
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool thirtyTwoBits = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == 24) thirtyTwoBits = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  return thirtyTwoBits ? visual : nullptr;
}

}  // namespace

// Null means no usable display, and the caller goes on without one.
std::unique_ptr<DisplayConnection> OpenDisplay(const std::string& name) {
  static std::once_flag handlersSet;
  // The handlers go in before the first connection opens, and once only, since they serve all
  // connections of the process.
  std::call_once(handlersSet, [] {
    XSetErrorHandler(IgnoreProtocolError);
    XSetIOErrorHandler(ReturnFromIOError);
  });
  ::Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    std::printf("BWindow: cannot open the display '%s'; windows run headless\n", name.c_str());
    std::fflush(stdout);
    return nullptr;
  }
  Visual* visual = MatchingVisual(display);
  if (visual == nullptr) {
    // No X11Display owns the connection yet, so it is closed by hand.
    XCloseDisplay(display);
    std::printf("BWindow: the display '%s' shows no 24-bit true colour; windows run headless\n",
                name.c_str());
    std::fflush(stdout);
    return nullptr;
  }
  return std::make_unique<X11Display>(display, visual);
}

}  // namespace kits
