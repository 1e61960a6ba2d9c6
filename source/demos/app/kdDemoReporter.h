// kdDemoReporter: the application's end of the tree. The root node sends it
// everything that comes up (replies, completions, the workers' KD_STAT and
// KD_WORKER_GONE); it prints one line for each as it arrives and keeps
// counts that the main thread waits on. Runs its own looper thread; Wait*
// and the accessors may be called from any other thread.
#ifndef _KD_DEMO_REPORTER_H
#define _KD_DEMO_REPORTER_H

#include <Looper.h>
#include <OS.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Codes of the reply templates and completions the application asks for.
enum : uint32 {
  KD_APP_CHILD_ADDED = B_MAKE_TYPE_CODE('k', 'a', 'C', '+'),
  KD_APP_CHILD_FAILED = B_MAKE_TYPE_CODE('k', 'a', 'C', '!'),
  KD_APP_WORKER_ADDED = B_MAKE_TYPE_CODE('k', 'a', 'W', '+'),
  KD_APP_WORKER_FAILED = B_MAKE_TYPE_CODE('k', 'a', 'W', '!'),
  KD_APP_DONE = B_MAKE_TYPE_CODE('k', 'a', 'D', 'n'),
};
// The completion's own text, printed when it arrives.
inline constexpr char KD_APP_NAME_DONE_WHAT[] = "kdaWhat";

class kdDemoReporter : public BLooper {
 public:
  kdDemoReporter();

  void MessageReceived(BMessage* message) override;

  // Waits until `count` messages of code `what` have arrived in all, or
  // `patience` has passed; true when they have.
  bool WaitFor(uint32 what, int count, std::chrono::milliseconds patience);
  // Waits until every worker in `names` has reported KD_WORKER_GONE.
  bool WaitForGone(const std::set<std::string>& names, std::chrono::milliseconds patience);
  int Count(uint32 what);
  // Workers that sent at least one KD_STAT.
  std::set<std::string> Reporting();

 private:
  // One line for the message; called with fMutex held, so lines of the
  // looper never interleave with the counts they change.
  void Print(BMessage* message);
  void PrintStat(BMessage* message);

  std::mutex fMutex;
  std::condition_variable fArrived;
  // Guarded by fMutex.
  std::map<uint32, int> fCounts;           // messages that arrived, by code
  std::map<std::string, bigtime_t> fLast;  // worker -> its last report, or its start
  std::set<std::string> fReporting;        // workers that sent a KD_STAT
  std::set<std::string> fGone;             // workers that sent KD_WORKER_GONE
};

#endif  // _KD_DEMO_REPORTER_H
