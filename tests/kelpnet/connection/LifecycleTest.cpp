#include <KNDefaultAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KNSessionAcceptor.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>

#include <memory>

#include "ConnectionTestSupport.h"
#include "HeapUse.h"

namespace {

int32 CidOf(const BMessage& message) {
  int32 cid = -1;
  message.FindInt32(KN_NAME_CID, &cid);
  return cid;
}

// Opens one session through an acceptor, checks that it carries a message,
// and closes both sides.
void OpenAndClose(KNSessionAcceptor& acceptor, MessageSink& serverSink, int round) {
  serverSink.Clear();
  MessageSink clientSink;
  KNNodeSpec peer = LocalSpec(uint16(acceptor.GetAcceptSpec().GetPortNumber()), "pw");
  auto client = std::make_unique<KNDirectConnection>(clientSink.Messenger(), peer, true,
                                                     B_NORMAL_PRIORITY, KN_ENCODING_BATCH);
  ASSERT_TRUE(clientSink.WaitFor(KN_CODE_CONNECTIONOPEN)) << round;
  BMessage hello = TestMessage(round);
  ASSERT_EQ(B_OK, client->GetMessenger().SendMessage(&hello));
  ASSERT_TRUE(serverSink.WaitFor('TEST')) << round;
  const int32 id = CidOf(serverSink.Of('TEST')[0]);
  client.reset();
  ASSERT_TRUE(clientSink.WaitFor(KN_CODE_CONNECTIONCLOSED)) << round;
  ASSERT_EQ(B_OK, acceptor.CloseSession(id)) << round;
}

TEST(LifecycleTest, AThousandSessionsLeaveNoThreadDescriptorOrMemoryBehind) {
  MessageSink serverSink;
  KNSessionAcceptor acceptor(serverSink.Messenger(),
                             new KNDefaultAccessPolicy(0, 0, "pw", 10, KN_ENCODING_NONE), true);
  // The first round makes what lives as long as the process (the thread
  // registry, look-up caches); counting starts after it.
  ASSERT_NO_FATAL_FAILURE(OpenAndClose(acceptor, serverSink, 0));
  ASSERT_TRUE(serverSink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  serverSink.Clear();
  const ThreadCensus threads;
  const size_t descriptors = CountDescriptors();
  const size_t heap = testsupport::HeapInUse();

  const int kRounds = 1000;
  for (int round = 1; round <= kRounds; round++)
    ASSERT_NO_FATAL_FAILURE(OpenAndClose(acceptor, serverSink, round));

  EXPECT_TRUE(Eventually([&] { return threads.Count() == 0 && CountDescriptors() <= descriptors; }))
      << threads.Count() << " threads left, " << CountDescriptors() << " descriptors ("
      << descriptors << " before)";
  serverSink.Clear();
  // A leak of one small message per round would show as well over this.
  EXPECT_LT(testsupport::HeapInUse(), heap + 64 * 1024) << heap;
}

}  // namespace
