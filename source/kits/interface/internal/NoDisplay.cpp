// Built when no window system was found: every window runs headless.
#include "DisplayConnection.h"

namespace kits {

std::unique_ptr<DisplayConnection> OpenDisplay(const std::string&) { return nullptr; }

}  // namespace kits
