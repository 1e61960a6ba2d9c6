/*
 * Gives the tests exported counters for add-on loads and unloads, a way to make paths absolute, a
 * probe for mapped libraries, and archives that name an add-on file.
 */
#include "TestAddOnSupport.h"

#include <KNFileSpec.h>
#include <KelpnetDefs.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

extern "C" {
__attribute__((visibility("default"))) int knTestAddOnLoads = 0;
__attribute__((visibility("default"))) int knTestAddOnUnloads = 0;
}

namespace kntest {

std::string Absolute(const char* relative) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return relative;
  return std::string(cwd) + "/" + relative;
}

bool IsLoadedAsLibrary(const std::string& path) {
  // RTLD_NOLOAD returns a handle only for a library already in memory, so asking loads nothing.
  // The handle counts as a reference, which dlclose() gives back.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

BMessage AddOnArchive(const char* className, const char* addOnFile) {
  BMessage archive;
  if (className != nullptr) archive.AddString("class", className);
  KNFileSpec spec;
  KNFlavor flavor(addOnFile, KN_ARCHITECTURE_X86, true);
  EXPECT_EQ(B_OK, flavor.InitCheck()) << addOnFile << " should exist";
  spec.AddFlavor(flavor);
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  return archive;
}

}  // namespace kntest
