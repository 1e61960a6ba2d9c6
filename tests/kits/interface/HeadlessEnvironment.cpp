// Every test of this program runs headless, whatever the shell that started
// it has set: no display, no snapshots unless a test asks for them.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class HeadlessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "KITS_HEADLESS", "KITS_SCREEN_SIZE", "KITS_SNAPSHOT_DIR",
                             "KITS_SNAPSHOT_INTERVAL_MS"}) {
      unsetenv(name);
    }
  }
};

::testing::Environment* const gHeadless =
    ::testing::AddGlobalTestEnvironment(new HeadlessEnvironment);

}  // namespace
