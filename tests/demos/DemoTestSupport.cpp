/*
 * Builds the fixtures the demo tests share. The worker's class name drives most of it: the add-on
 * path, the archive fields, the shapes per frame and the thread name are all derived from that
 * string.
 */
#include "DemoTestSupport.h"

#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>

#include <cstring>

#include "DemoDefs.h"

namespace kdtest {

// The log is declared before the looper pointer, so it is already constructed when the looper
// receives it.
RunningRecorder::RunningRecorder() : fLooper(new RecordingLooper(log)) { fLooper->Run(); }

RunningRecorder::~RunningRecorder() {
  // Quitting happens here because the log is destroyed right after this body.
  if (fLooper->Lock()) fLooper->QuitAndWait();
}

int32 ShapesPerFrame(const std::string& className) {
  if (className == "StrokeWorker" || className == "StarburstWorker") return 250;
  if (className == "OvalWorker") return 15;
  if (className == "BoxWorker") return 50;
  // Any other name, known or not, gets 900, matching the 30 x 30 grid DemoArchive sets for
  // PennantWorker.
  return 30 * 30;
}

std::string AddOnPath(const char* className) { return std::string("add-ons/x86/") + className; }

BMessage DemoArchive(const char* className, const char* name) {
  BMessage archive;
  archive.AddString("class", className);
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(AddOnPath(className).c_str(), KN_ARCHITECTURE_X86, true));
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  if (name != nullptr) archive.AddString(KD_NAME_NAME, name);
  if (std::strcmp(className, "PennantWorker") == 0) {
    archive.AddInt32(KD_NAME_COLUMNS, 30);
    archive.AddInt32(KD_NAME_ROWS, 30);
  }
  return archive;
}

std::string DrawingThreadName(const char* className) {
  std::string member(className);
  // Cuts the last six characters unchecked, so "OvalWorker" gives "OvalWindow line drawing
  // thread"; a shorter name makes erase throw.
  member.erase(member.size() - std::strlen("Worker"));
  return member + "Window line drawing thread";
}

int32 Int32Of(const BMessage& message, const char* name, int32 fallback) {
  int32 value = fallback;
  // The status is ignored, so the fallback survives only if a failed lookup leaves value
  // untouched.
  message.FindInt32(name, &value);
  return value;
}

}  // namespace kdtest
