// The environment settings of the interface kit (documented in Window.h),
// read once each time the process's presenter starts. Internal; plain
// values, safe from any thread.
#ifndef KITS_INTERFACE_SETTINGS_H
#define KITS_INTERFACE_SETTINGS_H

#include <SupportDefs.h>

#include <string>

namespace kits {

struct InterfaceSettings {
  static constexpr int32 kDefaultScreenWidth = 1024;
  static constexpr int32 kDefaultScreenHeight = 768;
  static constexpr bigtime_t kDefaultSnapshotInterval = 1000000;

  bool forceHeadless = false;
  std::string display;  // empty: none named
  int32 screenWidth = kDefaultScreenWidth;
  int32 screenHeight = kDefaultScreenHeight;
  std::string snapshotDirectory;  // empty: no snapshots
  bigtime_t snapshotInterval = kDefaultSnapshotInterval;

  static InterfaceSettings FromEnvironment();
};

// "<width>x<height>", each 1 to 16384; false (outputs untouched) otherwise.
bool ParseScreenSize(const char* text, int32* width, int32* height);
// A whole number of milliseconds from 1 to one hour, as microseconds.
bool ParseInterval(const char* text, bigtime_t* interval);

}  // namespace kits

#endif  // KITS_INTERFACE_SETTINGS_H
