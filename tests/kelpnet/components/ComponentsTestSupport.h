// Helpers shared by the component tests: the shared message log and
// recording looper, a node that records what reaches it, and ending a
// running looper and waiting for it.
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

#include "MessageLog.h"

namespace kntest {

using testsupport::MessageLog;
using testsupport::RecordingLooper;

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
