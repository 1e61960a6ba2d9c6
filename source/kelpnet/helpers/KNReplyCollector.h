/// @file
/// KNReplyCollector: the application's end of a tree, for programs that send
/// a command and want to know how it went.
#ifndef _KN_REPLY_COLLECTOR_H
#define _KN_REPLY_COLLECTOR_H

#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include <cstddef>
#include <memory>
#include <vector>

class KNComponent;

/// The codes of the reply templates and the completion that
/// KNReplyCollector::Track() adds.
enum : uint32 {
  KN_CODE_COLLECTED_SUCCESS = B_MAKE_TYPE_CODE('k', 'n', 'S', 'u'),
  KN_CODE_COLLECTED_FAILURE = B_MAKE_TYPE_CODE('k', 'n', 'F', 'a'),
  KN_CODE_COLLECTED_DONE = B_MAKE_TYPE_CODE('k', 'n', 'D', 'n'),
};
/// The field that names the operation in each of them (int32).
inline constexpr char KN_NAME_OPERATION[] = "knOperation";

/// For a worker (or any component) on a node: sends `message` up to the
/// application ("knTo" "/..") through the node, saying in "knFrom" which node
/// it comes from, as replies do (a "knTo" or "knFrom" it had is replaced).
/// B_BAD_VALUE when the component is on no node; otherwise the send's
/// result.
status_t KNSendToApplication(const KNComponent& from, BMessage message);

/// Give Target() to KNCreateRootNode (KNTree does); Track() a command before
/// sending it (or Run() it), then Wait() for its replies and completion.
/// Every other message the tree sends up (a worker's results from
/// KNSendToApplication, say) waits in an inbox for NextMessage() or
/// NextMessages(). Any thread may call every operation; the collector runs
/// a looper of its own.
class KNReplyCollector {
 public:
  /// How one operation went.
  struct Outcome {
    /// The filled-in success replies; each says in "knFrom" which node sent
    /// it and in "knRegarding" what about.
    std::vector<BMessage> successes;
    /// The filled-in failure replies, likewise.
    std::vector<BMessage> failures;
    /// Whether its completion came, which a root posts once every node the
    /// command reached has handled it.
    bool completed = false;

    /// Completed without a failure.
    bool Succeeded() const { return completed && failures.empty(); }
  };

  KNReplyCollector();
  /// Quits the looper; replies still on their way are dropped.
  ~KNReplyCollector();
  KNReplyCollector(const KNReplyCollector&) = delete;
  KNReplyCollector& operator=(const KNReplyCollector&) = delete;

  /// Where the tree's root sends what comes up.
  BMessenger Target() const;

  /// Makes `command` one operation of this collector: adds a success and a
  /// failure template and a completion, addressed to the application from
  /// any node ("/.."). Returns the operation's number, for Wait().
  int32 Track(BMessage& command);

  /// Waits until the completion of `operation` came, or `timeout` (µs)
  /// passed, and gives what came; the operation is forgotten then, and
  /// replies that still come for it are dropped.
  Outcome Wait(int32 operation, bigtime_t timeout);

  /// Track(), send to `root`, Wait(). A command that cannot be sent gives an
  /// outcome that did not complete.
  Outcome Run(const BMessenger& root, BMessage command, bigtime_t timeout);

  /// The oldest message in the inbox (anything that is no reply or
  /// completion of a tracked operation), waiting up to `timeout` (µs) for
  /// one. False when none came.
  bool NextMessage(BMessage* message, bigtime_t timeout);

  /// The next `count` messages of the inbox, oldest first, waiting until
  /// that many came or `timeout` (µs, for all of them) passed: fewer then.
  std::vector<BMessage> NextMessages(size_t count, bigtime_t timeout);

 private:
  struct State;
  class Inbox;

  std::shared_ptr<State> state;  // shared with the looper
  Inbox* inboxLooper;            // ends by quitting
  thread_id inboxThread;
};

#endif  // _KN_REPLY_COLLECTOR_H
