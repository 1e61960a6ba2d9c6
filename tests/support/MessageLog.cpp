/*
 * Passes copies of messages from the threads that add them to the threads that wait for them, with
 * one mutex over messages, counts and count-only codes. Add wakes the waiters, which recheck their
 * condition under the mutex until it holds or the hang guard runs out. NextWhere and Take remove
 * messages, while WaitFor and All only copy them; the arrival counts never go down.
 */
#include "MessageLog.h"

#include <gtest/gtest.h>

#include "Waiting.h"

namespace testsupport {

void MessageLog::Add(const BMessage& message) {
  std::lock_guard<std::mutex> lock(fMutex);
  fCounts[message.what]++;
  if (fCountOnly.count(message.what) == 0) fMessages.push_back(message);
  // Wakes all waiters, as each may be waiting for a different message.
  fArrived.notify_all();
}

void MessageLog::CountOnly(uint32 code) {
  std::lock_guard<std::mutex> lock(fMutex);
  // Messages of this code that are already kept stay in the log.
  fCountOnly.insert(code);
}

int64 MessageLog::CountOf(uint32 code) const {
  std::lock_guard<std::mutex> lock(fMutex);
  auto it = fCounts.find(code);
  return it != fCounts.end() ? it->second : 0;
}

size_t MessageLog::Held(uint32 code) const {
  std::lock_guard<std::mutex> lock(fMutex);
  size_t held = 0;
  for (const BMessage& message : fMessages)
    if (message.what == code) held++;
  return held;
}

std::vector<BMessage> MessageLog::WaitFor(const MessagePredicate& match, size_t count) {
  std::unique_lock<std::mutex> lock(fMutex);
  std::vector<BMessage> found;
  auto enough = [&] {
    // The check runs again at each wake-up and rescans everything, so without clearing, earlier
    // matches would be listed twice.
    found.clear();
    for (const BMessage& message : fMessages)
      if (match(message)) found.push_back(message);
    return found.size() >= count;
  };
  const bool arrived = fArrived.wait_for(lock, kHangGuard, enough);
  EXPECT_TRUE(arrived) << "only " << found.size() << " of " << count << " messages arrived";
  return found;
}

bool MessageLog::WaitForCount(uint32 code, int64 count) {
  std::unique_lock<std::mutex> lock(fMutex);
  return fArrived.wait_for(lock, kHangGuard, [&] { return fCounts[code] >= count; });
}

std::optional<BMessage> MessageLog::Next() {
  return NextWhere([](const BMessage&) { return true; });
}

std::optional<BMessage> MessageLog::Next(uint32 what) {
  return NextWhere([what](const BMessage& message) { return message.what == what; });
}

// The predicate runs with the mutex held, so it must not call back into the log.
std::optional<BMessage> MessageLog::NextWhere(const MessagePredicate& match) {
  std::unique_lock<std::mutex> lock(fMutex);
  std::optional<BMessage> found;
  fArrived.wait_for(lock, kHangGuard, [&] {
    for (auto it = fMessages.begin(); it != fMessages.end(); ++it) {
      if (!match(*it)) continue;
      found = *it;
      // Found and erased under one hold of the mutex, so two waiting threads cannot get the same
      // message.
      fMessages.erase(it);
      return true;
    }
    return false;
  });
  return found;
}

std::vector<BMessage> MessageLog::Take(const MessagePredicate& match) {
  std::lock_guard<std::mutex> lock(fMutex);
  std::vector<BMessage> taken;
  std::deque<BMessage> kept;
  for (BMessage& message : fMessages) {
    if (match(message))
      taken.push_back(message);
    else
      kept.push_back(message);
  }
  fMessages.swap(kept);
  return taken;
}

std::vector<BMessage> MessageLog::All() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return std::vector<BMessage>(fMessages.begin(), fMessages.end());
}

}  // namespace testsupport
