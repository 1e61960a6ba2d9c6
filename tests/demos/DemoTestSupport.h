// Helpers shared by the demo tests: a log of messages handed over by other
// threads, a looper that records what reaches it, the archive of a demo
// worker as an application ships it, and counts of the process's threads.
#ifndef _KD_DEMO_TEST_SUPPORT_H
#define _KD_DEMO_TEST_SUPPORT_H

#include <Looper.h>
#include <Message.h>
#include <OS.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kdtest {

// Generous bound for what should happen soon; only a guard against hanging.
// A report interval of the drawing threads is up to five seconds.
constexpr auto kPatience = std::chrono::seconds(30);

// Messages handed over by other threads, in arrival order.
class MessageLog {
 public:
  void Add(const BMessage& message);
  // Takes the first message (in arrival order) of code `what`, waiting for
  // one; the others stay.
  std::optional<BMessage> Next(uint32 what);
  // Takes the first message that `accept` likes, waiting for one.
  std::optional<BMessage> NextWhere(const std::function<bool(const BMessage&)>& accept);
  // How many messages of code `what` are held now.
  int32 Count(uint32 what);

 private:
  std::mutex fMutex;
  std::condition_variable fArrived;
  std::deque<BMessage> fMessages;  // guarded by fMutex
};

// Records every message it handles.
class RecordingLooper : public BLooper {
 public:
  explicit RecordingLooper(MessageLog& log) : fLog(log) {}
  void MessageReceived(BMessage* message) override { fLog.Add(*message); }

 private:
  MessageLog& fLog;
};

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
int32 CountThreads(const char* prefix);

// The drawing thread's name of a member's window.
std::string DrawingThreadName(const char* className);

// The int32 field `name`, or `fallback` when there is none.
int32 Int32Of(const BMessage& message, const char* name, int32 fallback = -1);

// Polls `condition` until it holds or the patience runs out.
bool Eventually(const std::function<bool()>& condition);

}  // namespace kdtest

#endif  // _KD_DEMO_TEST_SUPPORT_H
