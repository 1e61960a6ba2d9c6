// Helpers for the tag and reply tests: a looper that records what it is sent,
// and small message builders.
#ifndef _TAG_TEST_SUPPORT_H
#define _TAG_TEST_SUPPORT_H

#include <Looper.h>
#include <Message.h>
#include <Messenger.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tagtest {

// Sent after the messages under test: once it has arrived, everything sent
// before it by the same thread has arrived too.
const uint32 kMarker = B_MAKE_TYPE_CODE('m', 'a', 'r', 'k');

// Records every message it handles. The test thread reads the record; the
// looper deletes itself when it quits, so Collected() copies.
class Collector : public BLooper {
 public:
  void MessageReceived(BMessage* message) override {
    std::lock_guard<std::mutex> lock(fMutex);
    fReceived.push_back(*message);
    fChanged.notify_all();
  }

  // The messages received before the marker, once it has arrived (sent by
  // the calling thread now). Fails the test if it never arrives.
  std::vector<BMessage> Collected();

 private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::vector<BMessage> fReceived;  // guarded by fMutex
};

// A running collector for one test; quit at the end of it.
class RunningCollector {
 public:
  RunningCollector();
  ~RunningCollector();
  RunningCollector(const RunningCollector&) = delete;
  RunningCollector& operator=(const RunningCollector&) = delete;

  Collector* operator->() const { return fLooper; }
  Collector* get() const { return fLooper; }
  BMessenger Messenger() const { return BMessenger(fLooper); }

 private:
  Collector* fLooper;
};

// A message with code `what` and a string "label", to tell messages apart.
BMessage Labelled(uint32 what, const char* label);
std::string LabelOf(const BMessage& message);
// The labels of the messages, in order.
std::vector<std::string> Labels(const std::vector<BMessage>& messages);

}  // namespace tagtest

#endif  // _TAG_TEST_SUPPORT_H
