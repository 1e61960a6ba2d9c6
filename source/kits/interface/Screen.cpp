/*
 * Answers screen queries through a presenter handle owned by the object; an id other than the main
 * screen's leaves it null, and each query tests for that.
 */
#include <Screen.h>

#include "internal/Presenter.h"

BScreen::BScreen(screen_id id) {
  if (id.id == B_MAIN_SCREEN_ID.id) fPresenter = std::make_unique<kits::PresenterHandle>();
}

BScreen::BScreen(BWindow*) : fPresenter(std::make_unique<kits::PresenterHandle>()) {}

BScreen::~BScreen() = default;

bool BScreen::IsValid() const { return fPresenter != nullptr; }

BRect BScreen::Frame() const {
  return fPresenter != nullptr ? (*fPresenter)->ScreenFrame() : BRect();
}

color_space BScreen::ColorSpace() const {
  return fPresenter != nullptr ? B_RGB32 : B_NO_COLOR_SPACE;
}
