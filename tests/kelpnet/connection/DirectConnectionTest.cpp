/*
 * Drives KNDirectConnection from both ends at once: the test holds the session object and also
 * plays its peer on a plain socket. For an outgoing session the fixture's listener is the address
 * dialled, and AcceptAndAnswer takes the connection and completes the identity exchange. A
 * listening session turns the roles round, so the test asks it for its address and dials that.
 * Events and received messages come to the sink from other threads, which is why a test waits for
 * a code there before it looks at counts or contents.
 */
#include <KNDefaultAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ConnectionTestSupport.h"

namespace {

int32 CidOf(const BMessage& message) {
  int32 cid = -12345;
  message.FindInt32(KN_NAME_CID, &cid);
  return cid;
}

int32 IndexOf(const BMessage& message) {
  int32 index = -1;
  message.FindInt32("index", &index);
  return index;
}

// The far end of an outgoing direct connection: accepts it and answers its
// identity.
int AcceptAndAnswer(TestListener& listener) {
  const int peer = listener.Accept();
  KNNodeSpec identity;
  // The dialling side speaks first, so its identity is read before the reply spec is sent. A
  // failure at any step gives the caller -1, with no socket left for it to close.
  if (peer < 0 || !ReadIdentity(peer, &identity) || !SendReplySpec(peer)) {
    CloseSocket(peer);
    return -1;
  }
  return peer;
}

class DirectConnectionTest : public testing::Test {
 protected:
  // The listener exists since the fixture was built, so its port can go into the spec before
  // anybody accepts. With `startNow` false the test has to call Start itself.
  std::unique_ptr<KNDirectConnection> Outgoing(bool startNow) {
    return std::make_unique<KNDirectConnection>(sink.Messenger(), LocalSpec(listener.Port()),
                                                startNow, B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  }

  // Fixture members outlive the locals of a test body, so a connection destroyed at the end of the
  // body still has its target.
  MessageSink sink;
  TestListener listener;
};

TEST_F(DirectConnectionTest, StartedTwiceItStartsItsThreadsOnce) {
  const ThreadCensus threads;
  {
    auto connection = Outgoing(false);
    EXPECT_FALSE(connection->IsStarted());
    EXPECT_TRUE(connection->Start());
    // The repeat is answered with true as well, so only the counts at the end tell whether it
    // started anything.
    EXPECT_TRUE(connection->Start());
    EXPECT_TRUE(connection->IsStarted());
    const int peer = AcceptAndAnswer(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
    // A second send thread would connect as well, and fail with nobody to
    // accept it.
    listener.Close();
    CloseSocket(peer);
    ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  }
  ASSERT_TRUE(threads.WaitForAtMost(0)) << threads.Count() << " threads left";
  // Looked at after the threads are gone, when a second thread would already have posted its own
  // open or close event.
  EXPECT_EQ(1u, sink.Count(KN_CODE_CONNECTIONOPEN));
  EXPECT_EQ(1u, sink.Count(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(DirectConnectionTest, MessagesSentBeforeTheStartAreQueuedUntilItOpens) {
  auto connection = Outgoing(false);
  for (int32 i = 0; i < 3; i++) {
    BMessage message = TestMessage(i);
    ASSERT_EQ(B_OK, connection->GetMessenger().SendMessage(&message));
  }
  ASSERT_TRUE(connection->Start());
  const int peer = AcceptAndAnswer(listener);
  ASSERT_GE(peer, 0);
  for (int32 i = 0; i < 3; i++) {
    BMessage onWire;
    ASSERT_TRUE(ReadMessage(peer, &onWire));
    EXPECT_EQ(i, IndexOf(onWire));
  }
  CloseSocket(peer);
}

TEST_F(DirectConnectionTest, DestroyingItSendsWhatWasSentBeforeThenCloses) {
  auto connection = Outgoing(true);
  const int peer = AcceptAndAnswer(listener);
  ASSERT_GE(peer, 0);
  const int32 kCount = 300;
  // Held, the looper keeps everything in its queue until it is destroyed.
  ASSERT_TRUE(connection->GetMessenger().LockTarget());
  for (int32 i = 0; i < kCount; i++) {
    BMessage message = TestMessage(i, 200);
    ASSERT_EQ(B_OK, connection->GetMessenger().SendMessage(&message));
  }
  // The destructor runs while this thread still holds the looper, with all 300 messages waiting.
  // The peer begins to read only after it returns, as both are on this thread.
  connection.reset();
  for (int32 i = 0; i < kCount; i++) {
    BMessage onWire;
    ASSERT_TRUE(ReadMessage(peer, &onWire)) << i;
    ASSERT_EQ(i, IndexOf(onWire));
  }
  EXPECT_TRUE(ReadsEndOfStream(peer));
  CloseSocket(peer);
}

TEST_F(DirectConnectionTest, ApplicationOpenedSessionsAreNumberedByTheirOwnCounter) {
  auto first = Outgoing(false);
  auto second = Outgoing(false);
  // The id is given on construction, as neither session is started. The difference of 1 holds as
  // long as nothing creates another session between the two lines.
  EXPECT_EQ(first->GetId() + 1, second->GetId());
  EXPECT_GE(first->GetId(), 0);
}

TEST_F(DirectConnectionTest, TargetAndTagCanChangeWhileItRuns) {
  auto connection = Outgoing(true);
  const int peer = AcceptAndAnswer(listener);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  EXPECT_EQ(connection->GetId(), CidOf(sink.Of(KN_CODE_CONNECTIONOPEN)[0]));

  MessageSink other;
  connection->SetTarget(other.Messenger());
  BMessage tag('TAGM');
  tag.AddInt32("session", 3);
  connection->SetTagMessage("knSession", tag);
  // Written only after both changes, so the message must go to the new target with the new tag.
  // Written earlier, it could still have gone to the old one.
  ASSERT_TRUE(WriteMessage(peer, TestMessage(8)));
  ASSERT_TRUE(other.WaitFor('TEST'));
  const BMessage got = other.Of('TEST')[0];
  EXPECT_EQ(connection->GetId(), CidOf(got));
  BMessage carried;
  ASSERT_EQ(B_OK, got.FindMessage("knSession", &carried));
  int32 session = 0;
  EXPECT_EQ(B_OK, carried.FindInt32("session", &session));
  EXPECT_EQ(3, session);
  EXPECT_EQ(0u, sink.Count('TEST'));
  CloseSocket(peer);
}

TEST_F(DirectConnectionTest, ListeningSessionReportsWhereItListensAndAdmitsOnePeer) {
  KNDirectConnection connection(sink.Messenger(),
                                new KNDefaultAccessPolicy(0, 0, "pw", 10, KN_ENCODING_NONE), true);
  const KNNodeSpec where = connection.GetNodeSpec();
  ASSERT_GE(where.GetPortNumber(), 20000u);
  ASSERT_LE(where.GetPortNumber(), 25000u);
  // One byte more than gethostname is told of: it need not terminate a name it cuts short, and the
  // zeroed last byte does.
  char host[513] = {};
  gethostname(host, 512);
  EXPECT_STREQ(host, where.GetHostName());

  const int peer = ConnectTo(uint16(where.GetPortNumber()));
  // The test is the dialling side here, so it sends its identity first and then reads the reply.
  // The password is the one the policy was built with.
  ASSERT_TRUE(SendIdentity(peer, LocalSpec(1, "pw")));
  ASSERT_TRUE(ReadReplySpec(peer));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  BMessage down = TestMessage(4);
  ASSERT_EQ(B_OK, connection.GetMessenger().SendMessage(&down));
  BMessage onWire;
  ASSERT_TRUE(ReadMessage(peer, &onWire));
  EXPECT_EQ(4, IndexOf(onWire));
  CloseSocket(peer);
}

}  // namespace
