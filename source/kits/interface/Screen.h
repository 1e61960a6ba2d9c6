// BScreen: the screen windows appear on: the X11 screen when windows are
// presented on a display, otherwise a headless screen of the size that
// KITS_SCREEN_SIZE gives (see Window.h). While a BScreen exists the process's
// presenter stays up. Each object belongs to one thread; any thread may make
// its own.
#ifndef _SCREEN_H
#define _SCREEN_H

#include <GraphicsDefs.h>
#include <Rect.h>

#include <memory>

class BWindow;

namespace kits {
class PresenterHandle;
}

struct screen_id {
  int32 id;
};

inline constexpr screen_id B_MAIN_SCREEN_ID = {0};

class BScreen {
 public:
  // There is one screen; any other id gives an invalid object.
  explicit BScreen(screen_id id = B_MAIN_SCREEN_ID);
  // The screen `window` is on (the one screen).
  explicit BScreen(BWindow* window);
  ~BScreen();

  BScreen(const BScreen&) = delete;
  BScreen& operator=(const BScreen&) = delete;

  bool IsValid() const;
  // (0, 0, width - 1, height - 1); an invalid rect for an invalid screen.
  BRect Frame() const;
  // B_RGB32 (B_NO_COLOR_SPACE for an invalid screen).
  color_space ColorSpace() const;

 private:
  std::unique_ptr<kits::PresenterHandle> fPresenter;  // null when invalid
};

#endif  // _SCREEN_H
