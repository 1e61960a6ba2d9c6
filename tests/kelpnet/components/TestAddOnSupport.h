// The test add-on's load and unload counters, and helpers to build archives
// that name it.
#ifndef _KN_TEST_ADD_ON_SUPPORT_H
#define _KN_TEST_ADD_ON_SUPPORT_H

#include <Message.h>

#include <string>

extern "C" {
extern int knTestAddOnLoads;
extern int knTestAddOnUnloads;
}

namespace kntest {

// Where the build puts the test add-on, relative to the build directory.
constexpr char kTestAddOnName[] = "add-ons/x86/TestWorker";

// The working directory joined with `relative`.
std::string Absolute(const char* relative);

// Whether the file at `path` is mapped into the process as a library.
bool IsLoadedAsLibrary(const std::string& path);

// An archive of class `className` whose add-on spec names `addOnFile` as
// the x86 add-on (studied on disk, so the file must exist).
BMessage AddOnArchive(const char* className, const char* addOnFile = kTestAddOnName);

}  // namespace kntest

#endif  // _KN_TEST_ADD_ON_SUPPORT_H
