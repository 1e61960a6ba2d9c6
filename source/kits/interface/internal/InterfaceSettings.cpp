/*
 * Turns the kit's environment variables into an InterfaceSettings value. Each numeric setting goes
 * through a strict parser that must consume the whole text. A value that fails leaves the default
 * in place and is reported on standard output, so a bad setting never stops the program.
 */
#include "InterfaceSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Surface.h"

namespace kits {

namespace {

// A decimal number from `first` to `last`, ending at *end.
bool ParseNumber(const char* text, int64 first, int64 last, int64* value, const char** end) {
  // strtoll would skip leading spaces and accept a sign, so " 5" and "+5" are turned away here
  // first.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* stop = nullptr;
  const long long parsed = std::strtoll(text, &stop, 10);
  // A number too large for long long sets errno, which is why it was cleared before the call.
  if (errno != 0 || parsed < first || parsed > last) return false;
  *value = parsed;
  *end = stop;
  return true;
}

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

bool ParseScreenSize(const char* text, int32* width, int32* height) {
  if (text == nullptr) return false;
  int64 w;
  int64 h;
  const char* rest;
  // For "800x600" the first parse stops at 'x' and the second starts just after it. Both must
  // succeed before either output is written.
  if (!ParseNumber(text, 1, Surface::kMaxSide, &w, &rest) || *rest != 'x') return false;
  if (!ParseNumber(rest + 1, 1, Surface::kMaxSide, &h, &rest) || *rest != '\0') return false;
  *width = int32(w);
  *height = int32(h);
  return true;
}

bool ParseInterval(const char* text, bigtime_t* interval) {
  if (text == nullptr) return false;
  int64 milliseconds;
  const char* rest;
  if (!ParseNumber(text, 1, 3600000, &milliseconds, &rest) || *rest != '\0') return false;
  *interval = milliseconds * 1000;
  return true;
}

InterfaceSettings InterfaceSettings::FromEnvironment() {
  InterfaceSettings settings;
  settings.forceHeadless = std::string(Variable("KITS_HEADLESS")) == "1";
  settings.display = Variable("DISPLAY");
  const char* size = Variable("KITS_SCREEN_SIZE");
  // An unset variable and an empty one look the same here: both keep the default silently.
  if (*size != '\0' && !ParseScreenSize(size, &settings.screenWidth, &settings.screenHeight)) {
    std::printf("BScreen: KITS_SCREEN_SIZE '%s' is not <width>x<height>; using %dx%d\n", size,
                int(settings.screenWidth), int(settings.screenHeight));
  }
  settings.snapshotDirectory = Variable("KITS_SNAPSHOT_DIR");
  const char* interval = Variable("KITS_SNAPSHOT_INTERVAL_MS");
  if (*interval != '\0' && !ParseInterval(interval, &settings.snapshotInterval)) {
    std::printf("BWindow: KITS_SNAPSHOT_INTERVAL_MS '%s' is not 1 to 3600000; using %lld\n",
                interval, static_cast<long long>(settings.snapshotInterval / 1000));
  }
  std::fflush(stdout);
  return settings;
}

}  // namespace kits
