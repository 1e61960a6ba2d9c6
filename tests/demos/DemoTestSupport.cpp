#include "DemoTestSupport.h"

#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "DemoDefs.h"

namespace kdtest {

void MessageLog::Add(const BMessage& message) {
  std::lock_guard<std::mutex> lock(fMutex);
  fMessages.push_back(message);
  fArrived.notify_all();
}

std::optional<BMessage> MessageLog::Next(uint32 what) {
  return NextWhere([what](const BMessage& message) { return message.what == what; });
}

std::optional<BMessage> MessageLog::NextWhere(
    const std::function<bool(const BMessage&)>& accept) {
  std::unique_lock<std::mutex> lock(fMutex);
  std::optional<BMessage> found;
  fArrived.wait_for(lock, kPatience, [&] {
    for (auto it = fMessages.begin(); it != fMessages.end(); ++it) {
      if (!accept(*it)) continue;
      found = *it;
      fMessages.erase(it);
      return true;
    }
    return false;
  });
  return found;
}

int32 MessageLog::Count(uint32 what) {
  std::lock_guard<std::mutex> lock(fMutex);
  int32 count = 0;
  for (const BMessage& message : fMessages)
    if (message.what == what) count++;
  return count;
}

RunningRecorder::RunningRecorder() : fLooper(new RecordingLooper(log)) { fLooper->Run(); }

RunningRecorder::~RunningRecorder() {
  if (fLooper->Lock()) fLooper->QuitAndWait();
}

int32 ShapesPerFrame(const std::string& className) {
  if (className == "StrokeWorker" || className == "StarburstWorker") return 250;
  if (className == "OvalWorker") return 15;
  if (className == "BoxWorker") return 50;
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

int32 CountThreads(const char* prefix) {
  // The caller counts too, from its first kits call on.
  find_thread(nullptr);
  int32 cookie = 0;
  int32 count = 0;
  thread_info info;
  const size_t length = std::min(std::strlen(prefix), size_t(B_OS_NAME_LENGTH - 1));
  while (get_next_thread_info(0, &cookie, &info) == B_OK)
    if (std::strncmp(info.name, prefix, length) == 0) count++;
  return count;
}

std::string DrawingThreadName(const char* className) {
  std::string member(className);
  member.erase(member.size() - std::strlen("Worker"));
  return member + "Window line drawing thread";
}

int32 Int32Of(const BMessage& message, const char* name, int32 fallback) {
  int32 value = fallback;
  message.FindInt32(name, &value);
  return value;
}

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kdtest
