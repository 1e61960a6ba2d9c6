/*
 * Lets a test read what a looper was sent without guessing how long to wait. Collected() posts a
 * marker behind the test's messages and blocks until the looper thread has recorded it.
 * RunningCollector starts that looper and quits it, and the label helpers turn the record into
 * strings that are easy to compare.
 */
#include "TagTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Waiting.h"

namespace tagtest {

std::vector<BMessage> Collector::Collected() {
  BMessage marker(kMarker);
  EXPECT_EQ(B_OK, BMessenger(this).SendMessage(&marker));
  std::unique_lock<std::mutex> lock(fMutex);
  auto markerArrived = [this] { return !fReceived.empty() && fReceived.back().what == kMarker; };
  // A hang guard only: the marker normally arrives within microseconds.
  bool arrived = fChanged.wait_for(lock, testsupport::kHangGuard, markerArrived);
  EXPECT_TRUE(arrived) << "the collector never received the marker";
  std::vector<BMessage> before;
  for (const BMessage& message : fReceived) {
    if (message.what != kMarker) before.push_back(message);
  }
  // Clearing makes the next call return only what came after this one.
  fReceived.clear();
  return before;
}

RunningCollector::RunningCollector() : fLooper(new Collector) { fLooper->Run(); }

RunningCollector::~RunningCollector() {
  // Quit() must be called with the looper locked, and it deletes the looper.
  if (fLooper->Lock()) fLooper->Quit();
}

BMessage Labelled(uint32 what, const char* label) {
  BMessage message(what);
  message.AddString("label", label);
  return message;
}

std::string LabelOf(const BMessage& message) {
  const char* label = nullptr;
  return message.FindString("label", &label) == B_OK ? label : "<no label>";
}

std::vector<std::string> Labels(const std::vector<BMessage>& messages) {
  std::vector<std::string> labels;
  for (const BMessage& message : messages) labels.push_back(LabelOf(message));
  return labels;
}

}  // namespace tagtest
