// Messages that other threads hand over (a recording looper's), kept in
// arrival order until a test takes them. Every wait has the hang guard.
#ifndef KN_TEST_MESSAGE_LOG_H
#define KN_TEST_MESSAGE_LOG_H

#include <Looper.h>
#include <Message.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace testsupport {

using MessagePredicate = std::function<bool(const BMessage&)>;

class MessageLog {
 public:
  // Keeps a copy, or only counts it when its code is count-only.
  void Add(const BMessage& message);
  // Messages of `code` are counted from now on, not kept (for floods).
  void CountOnly(uint32 code);
  // How many messages of `code` have arrived, taken ones included.
  int64 CountOf(uint32 code) const;
  // How many messages of `code` are kept now (arrived and not taken).
  size_t Held(uint32 code) const;
  // Waits until at least `count` kept messages match; returns all that match
  // by then (fewer after the hang guard, which fails the calling test).
  std::vector<BMessage> WaitFor(const MessagePredicate& match, size_t count = 1);
  // Waits until CountOf(code) reaches `count`; false after the hang guard.
  bool WaitForCount(uint32 code, int64 count);
  // The first kept message (that matches), taken out; waits for one to come.
  std::optional<BMessage> Next();
  std::optional<BMessage> Next(uint32 what);
  std::optional<BMessage> NextWhere(const MessagePredicate& match);
  // The kept messages that match, taken out at once.
  std::vector<BMessage> Take(const MessagePredicate& match);
  std::vector<BMessage> All() const;

 private:
  mutable std::mutex fMutex;
  std::condition_variable fArrived;
  std::deque<BMessage> fMessages;   // guarded by fMutex
  std::set<uint32> fCountOnly;      // guarded by fMutex
  std::map<uint32, int64> fCounts;  // guarded by fMutex
};

// A looper that adds every message it handles to a log.
class RecordingLooper : public BLooper {
 public:
  explicit RecordingLooper(MessageLog& log, const char* name = "recorder",
                           int32 capacity = B_LOOPER_PORT_DEFAULT_CAPACITY)
      : BLooper(name, B_NORMAL_PRIORITY, capacity), fLog(log) {}
  void MessageReceived(BMessage* message) override { fLog.Add(*message); }

 private:
  MessageLog& fLog;
};

}  // namespace testsupport

#endif  // KN_TEST_MESSAGE_LOG_H
