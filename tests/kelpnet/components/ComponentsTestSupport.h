// Helpers shared by the component tests: a log that collects messages from
// other threads, a looper and a node that record what reaches them, and a
// running node fixture that is ended and waited for at the end of a test.
#ifndef _KN_COMPONENTS_TEST_SUPPORT_H
#define _KN_COMPONENTS_TEST_SUPPORT_H

#include <KNDefaultAccessPolicy.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <knNode.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kntest {

// Generous bound for something that should happen at once; only a guard
// against hanging.
constexpr auto kPatience = std::chrono::seconds(20);

// Messages handed over by other threads, in arrival order.
class MessageLog {
 public:
  void Add(const BMessage& message) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMessages.push_back(message);
    fArrived.notify_all();
  }

  // The first message not taken yet, waiting for one to arrive.
  std::optional<BMessage> Next() {
    std::unique_lock<std::mutex> lock(fMutex);
    if (!fArrived.wait_for(lock, kPatience, [this] { return !fMessages.empty(); }))
      return std::nullopt;
    BMessage first = fMessages.front();
    fMessages.pop_front();
    return first;
  }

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

// A node whose own message handling only records what arrives.
class RecordingNode : public knNode {
 public:
  RecordingNode(MessageLog& log, int32 debugLevel)
      : knNode(BMessenger(), 11, 10, BMessage(), KNNodeSpec("<test>"), false,
               new KNDefaultAccessPolicy(2958, debugLevel, nullptr, B_NORMAL_PRIORITY,
                                         KN_ENCODING_NONE)),
        fLog(log) {}
  void MessageReceived(BMessage* message) override { fLog.Add(*message); }

 private:
  MessageLog& fLog;
};

// The christening message for `path`.
inline BMessage NodePathMessage(const char* path) {
  BMessage christening(KN_INTERNAL_NODEPATH);
  christening.AddString(KN_NAME_PATH, path);
  return christening;
}

// Ends a running looper and waits until its thread has deleted it.
inline void QuitAndWait(BLooper* looper) {
  if (!looper->Lock()) return;
  const thread_id thread = looper->Thread();
  looper->Quit();
  status_t exitValue;
  wait_for_thread(thread, &exitValue);
}

}  // namespace kntest

#endif  // _KN_COMPONENTS_TEST_SUPPORT_H
