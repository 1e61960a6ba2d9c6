// Helpers shared by the demo tests: a recording looper run for the life of
// an object, the archive of a demo worker as an application ships it, and
// counts of the process's threads by name.
#ifndef _KD_DEMO_TEST_SUPPORT_H
#define _KD_DEMO_TEST_SUPPORT_H

#include <Looper.h>
#include <Message.h>
#include <OS.h>

#include <string>

#include "MessageLog.h"
#include "ThreadCensus.h"
#include "Waiting.h"

namespace kdtest {

using testsupport::Eventually;
using testsupport::MessageLog;
using testsupport::RecordingLooper;

// Runs a recording looper for the life of the object.
class RunningRecorder {
 public:
  RunningRecorder();
  ~RunningRecorder();
  BLooper* Looper() const { return fLooper; }
  MessageLog log;

 private:
  RecordingLooper* fLooper;
};

// The demo worker classes, one per add-on.
inline constexpr const char* kMembers[] = {"StrokeWorker", "StarburstWorker", "OvalWorker",
                                           "BoxWorker", "PennantWorker"};

// Shapes one frame of the member's window draws (the flag: its 30 x 30
// points).
int32 ShapesPerFrame(const std::string& className);

// Where the build puts the member's add-on, relative to the build directory.
std::string AddOnPath(const char* className);

// The archive an application ships for a worker of `className`: "class",
// "knAddOnSpec" naming the x86 add-on, "ldwName" unless `name` is null, and
// for the flag its 30 x 30 grid.
BMessage DemoArchive(const char* className, const char* name);

// Number of this process's threads whose name begins with `prefix` (names
// are kept to B_OS_NAME_LENGTH - 1 characters); all of them for "".
inline int32 CountThreads(const char* prefix) { return testsupport::CountKitsThreads(prefix); }

// The drawing thread's name of a member's window.
std::string DrawingThreadName(const char* className);

// The int32 field `name`, or `fallback` when there is none.
int32 Int32Of(const BMessage& message, const char* name, int32 fallback = -1);

}  // namespace kdtest

#endif  // _KD_DEMO_TEST_SUPPORT_H
