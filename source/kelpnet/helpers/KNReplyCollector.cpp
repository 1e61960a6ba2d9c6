/*
 * Sorts what a tree sends up into replies of tracked operations and an inbox for the rest. The
 * looper thread feeds messages to State::Take, which files them under the mutex and wakes the
 * waiting callers. Track must come before the command is sent, because Take drops replies whose
 * operation number has no entry. Wait removes the entry again.
 */
#include "KNReplyCollector.h"

#include <KNComponent.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <knMutex.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

// Held by shared pointers from both the collector and the looper, so it lives as long as either
// still needs it.
struct KNReplyCollector::State {
  knMutex mutex;
  std::condition_variable_any arrived;
  int32 nextOperation KN_GUARDED_BY(mutex) = 1;
  std::map<int32, Outcome> operations KN_GUARDED_BY(mutex);  // those tracked, not waited
  std::deque<BMessage> inbox KN_GUARDED_BY(mutex);

  void Take(const BMessage& message) {
    const bool reply = message.what == KN_CODE_COLLECTED_SUCCESS ||
                       message.what == KN_CODE_COLLECTED_FAILURE ||
                       message.what == KN_CODE_COLLECTED_DONE;
    int32 operation = 0;
    knMutexLock lock(mutex);
    // A reply code without an operation number is treated as an ordinary message and goes to the
    // inbox.
    if (!reply || message.FindInt32(KN_NAME_OPERATION, &operation) != B_OK) {
      inbox.push_back(message);
    } else {
      const auto found = operations.find(operation);
      if (found == operations.end()) return;  // forgotten, or never ours
      Outcome& outcome = found->second;
      if (message.what == KN_CODE_COLLECTED_SUCCESS)
        outcome.successes.push_back(message);
      else if (message.what == KN_CODE_COLLECTED_FAILURE)
        outcome.failures.push_back(message);
      else
        outcome.completed = true;
    }
    // Callers waiting for an operation and for the inbox share this condition, so waking just one
    // might pick a thread whose own condition is still false.
    arrived.notify_all();
  }
};

class KNReplyCollector::Inbox : public BLooper {
 public:
  explicit Inbox(std::shared_ptr<State> state)
      : BLooper("KNReplyCollector"), sharedState(std::move(state)) {}
  void MessageReceived(BMessage* message) override { sharedState->Take(*message); }

 private:
  const std::shared_ptr<State> sharedState;
};

namespace {

std::chrono::microseconds Microseconds(bigtime_t timeout) {
  return std::chrono::microseconds(timeout < 0 ? 0 : timeout);
}

BMessage Template(uint32 what, int32 operation) {
  BMessage message(what);
  message.AddString(KN_NAME_TO, "/..");
  message.AddInt32(KN_NAME_OPERATION, operation);
  return message;
}

}  // namespace

status_t KNSendToApplication(const KNComponent& from, BMessage message) {
  const char* path = from.GetNodePath();
  if (path == nullptr) return B_BAD_VALUE;
  // AddString appends to an existing field, so an old address would otherwise remain as the first
  // value.
  message.RemoveName(KN_NAME_TO);
  message.RemoveName(KN_NAME_FROM);
  message.AddString(KN_NAME_TO, "/..");
  message.AddString(KN_NAME_FROM, path);
  return from.GetNodeMessenger().SendMessage(&message);
}

KNReplyCollector::KNReplyCollector()
    : state(std::make_shared<State>()),
      inboxLooper(new Inbox(state)),
      inboxThread(inboxLooper->Run()) {}

KNReplyCollector::~KNReplyCollector() {
  // Quit needs the looper locked and also deletes it, so inboxLooper must not be used afterwards.
  if (inboxLooper->Lock()) inboxLooper->Quit();
  status_t ignored;
  wait_for_thread(inboxThread, &ignored);
}

BMessenger KNReplyCollector::Target() const { return BMessenger(inboxLooper); }

int32 KNReplyCollector::Track(BMessage& command) {
  int32 operation;
  {
    knMutexLock lock(state->mutex);
    operation = state->nextOperation++;
    // Creates the empty outcome now, so replies that arrive before Wait is called are kept.
    state->operations[operation];
  }
  const BMessage success = Template(KN_CODE_COLLECTED_SUCCESS, operation);
  const BMessage failure = Template(KN_CODE_COLLECTED_FAILURE, operation);
  const BMessage done = Template(KN_CODE_COLLECTED_DONE, operation);
  command.AddMessage(KN_NAME_ONSUCCESS, &success);
  command.AddMessage(KN_NAME_ONFAILURE, &failure);
  command.AddMessage(KN_NAME_WHENDONE, &done);
  return operation;
}

KNReplyCollector::Outcome KNReplyCollector::Wait(int32 operation, bigtime_t timeout) {
  knMutexLock lock(state->mutex);
  const auto found = state->operations.find(operation);
  // An unknown number, or one already waited for, gives an empty, uncompleted outcome at once.
  if (found == state->operations.end()) return Outcome();
  // The mutex is released while waiting. Track may add entries meanwhile, as inserting into a map
  // leaves found valid.
  state->arrived.wait_for(state->mutex, Microseconds(timeout),
                          [&] { return found->second.completed; });
  // After a timeout this holds the replies that came so far, with completed still false.
  Outcome outcome = std::move(found->second);
  state->operations.erase(found);
  return outcome;
}

KNReplyCollector::Outcome KNReplyCollector::Run(const BMessenger& root, BMessage command,
                                                bigtime_t timeout) {
  const int32 operation = Track(command);
  // Nothing will answer, so a wait of zero just forgets the operation. The templates went into
  // this function's copy of the command, not the caller's.
  if (root.SendMessage(&command) != B_OK) return Wait(operation, 0);
  return Wait(operation, timeout);
}

std::vector<BMessage> KNReplyCollector::NextMessages(size_t count, bigtime_t timeout) {
  // One deadline covers all the messages: with 1 s for three, a first one after 0.6 s leaves 0.4 s
  // for the other two.
  const auto deadline = std::chrono::steady_clock::now() + Microseconds(timeout);
  std::vector<BMessage> messages;
  knMutexLock lock(state->mutex);
  while (messages.size() < count) {
    // The inbox is checked before sleeping, so queued messages are taken even with a timeout of 0.
    if (!state->arrived.wait_until(state->mutex, deadline, [&]() KN_REQUIRES(state->mutex) {
          return !state->inbox.empty();
        }))
      break;
    messages.push_back(std::move(state->inbox.front()));
    state->inbox.pop_front();
  }
  return messages;
}

bool KNReplyCollector::NextMessage(BMessage* message, bigtime_t timeout) {
  knMutexLock lock(state->mutex);
  if (!state->arrived.wait_for(state->mutex, Microseconds(timeout),
                               [&]() KN_REQUIRES(state->mutex) { return !state->inbox.empty(); }))
    return false;
  *message = std::move(state->inbox.front());
  state->inbox.pop_front();
  return true;
}
