// KNReplyCollector: the application's end of a tree, for programs that send
// a command and want to know how it went. Give Target() to KNCreateRootNode;
// Track() a command before sending it (or Run() it), then Wait() for its
// replies and completion. Every other message the tree sends up (a worker's
// results, say) waits in an inbox for NextMessage(). Any thread may call
// every operation; the collector runs a looper of its own.
#ifndef _KN_REPLY_COLLECTOR_H
#define _KN_REPLY_COLLECTOR_H

#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include <memory>
#include <vector>

// The codes of the reply templates and the completion that Track() adds, and
// the field that names the operation in each of them.
enum : uint32 {
  KN_CODE_COLLECTED_SUCCESS = B_MAKE_TYPE_CODE('k', 'n', 'S', 'u'),
  KN_CODE_COLLECTED_FAILURE = B_MAKE_TYPE_CODE('k', 'n', 'F', 'a'),
  KN_CODE_COLLECTED_DONE = B_MAKE_TYPE_CODE('k', 'n', 'D', 'n'),
};
inline constexpr char KN_NAME_OPERATION[] = "knOperation";  // int32

class KNReplyCollector {
 public:
  // How one operation went: the filled-in success and failure replies (each
  // says in "knFrom" which node sent it and in "knRegarding" what about),
  // and whether its completion came, which a root posts once every node the
  // command reached has handled it.
  struct Outcome {
    std::vector<BMessage> successes;
    std::vector<BMessage> failures;
    bool completed = false;

    // Completed without a failure.
    bool Succeeded() const { return completed && failures.empty(); }
  };

  KNReplyCollector();
  // Quits the looper; replies still on their way are dropped.
  ~KNReplyCollector();
  KNReplyCollector(const KNReplyCollector&) = delete;
  KNReplyCollector& operator=(const KNReplyCollector&) = delete;

  // Where the tree's root sends what comes up.
  BMessenger Target() const;

  // Makes `command` one operation of this collector: adds a success and a
  // failure template and a completion, addressed to the application from
  // any node ("/.."). The operation's number, for Wait().
  int32 Track(BMessage& command);

  // Waits until the completion of `operation` came, or `timeout` (µs)
  // passed, and gives what came; the operation is forgotten then, and
  // replies that still come for it are dropped.
  Outcome Wait(int32 operation, bigtime_t timeout);

  // Track(), send to `root`, Wait(). A command that cannot be sent gives an
  // outcome that did not complete.
  Outcome Run(const BMessenger& root, BMessage command, bigtime_t timeout);

  // The oldest message in the inbox (anything that is no reply or completion
  // of a tracked operation), waiting up to `timeout` (µs) for one. False
  // when none came.
  bool NextMessage(BMessage* message, bigtime_t timeout);

 private:
  struct State;
  class Inbox;

  std::shared_ptr<State> state;  // shared with the looper
  Inbox* inboxLooper;            // ends by quitting
  thread_id inboxThread;
};

#endif  // _KN_REPLY_COLLECTOR_H
