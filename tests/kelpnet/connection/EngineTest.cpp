/*
 * Checks what the engine behind a knConnection does in both directions: how a pass of the send
 * thread is packed and written, how received bytes are unpacked and stamped, how a connection ends
 * and what it gives back unsent. A test feeds one end, through the looper or straight into the
 * engine with Queue, and reads the other as a raw peer, while events and received messages gather
 * in the sink. Queueing before the threads start is what fixes the content of the first pass. The
 * close event serves as the mark that a connection has delivered everything it will, so counts are
 * taken after it. The set-up tests use a knStraightConnection instead, which has to look up and
 * dial an address.
 */
#include <DataIO.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <knConnection.h>
#include <knEncoding.h>
#include <knRawConnection.h>
#include <knSharedConnectionImp.h>
#include <knStraightConnection.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

const uint32 kTag = 'TAGM';

int32 IndexOf(const BMessage& message) {
  int32 index = -1;
  message.FindInt32("index", &index);
  return index;
}

int32 CidOf(const BMessage& message, int32 valueIndex = 0) {
  int32 cid = -12345;
  message.FindInt32(KN_NAME_CID, valueIndex, &cid);
  return cid;
}

int32 CountOfField(const BMessage& message, const char* name) {
  type_code type;
  int32 count = 0;
  // GetInfo fails for a name the message does not have. That counts as 0 values, so a test can
  // tell no id from one id and one id from several.
  if (message.GetInfo(name, &type, &count) != B_OK) return 0;
  return count;
}

// Posts straight into the engine, as its looper does, so that a test decides
// what one pass of the send thread holds.
void Queue(RawConnection& connection, BMessage* message) {
  // Hands `message` over: callers allocate it and do not delete it. A null pointer goes through
  // too, as the marker that stops sending. The looper's lock is not taken.
  connection.Looper()->GetEngine()->PostNextMessage(message);
}

class EngineTest : public testing::Test {
 protected:
  // Outlives the connection in a test's body, which may still post events while it ends.
  MessageSink sink;
};

// --- Stamping what arrives ---------------------------------------------------

struct IdCase {
  int32 id;
  // Whether the id is put on what reaches the target. The connection with id -1 leaves it off.
  bool stamped;
};

class ReceivedIdTest : public EngineTest, public testing::WithParamInterface<IdCase> {};

TEST_P(ReceivedIdTest, ReceivedMessagesAndEventsCarryTheLocalIdNotThePeers) {
  RawConnection connection(sink.Messenger(), GetParam().id, KN_ENCODING_NONE);
  BMessage fromPeer = TestMessage(1);
  // Two foreign ids, because replacing a single value would leave the other in place. The target
  // must see exactly one, the local id 42, or none at all when the connection has id -1.
  fromPeer.AddInt32(KN_NAME_CID, 999);
  fromPeer.AddInt32(KN_NAME_CID, 998);
  ASSERT_TRUE(WriteMessage(connection.Peer(), fromPeer));
  CloseSocket(connection.Peer());
  // The loop below does not wait again: it relies on the close event coming after both the open
  // event and the message.
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));

  for (uint32 what :
       {uint32(KN_CODE_CONNECTIONOPEN), uint32('TEST'), uint32(KN_CODE_CONNECTIONCLOSED)}) {
    std::vector<BMessage> got = sink.Of(what);
    ASSERT_EQ(1u, got.size()) << what;
    if (GetParam().stamped) {
      EXPECT_EQ(1, CountOfField(got[0], KN_NAME_CID));
      EXPECT_EQ(GetParam().id, CidOf(got[0]));
    } else {
      EXPECT_EQ(0, CountOfField(got[0], KN_NAME_CID));
    }
  }
  EXPECT_EQ(1, IndexOf(sink.Of('TEST')[0]));
}

INSTANTIATE_TEST_SUITE_P(Ids, ReceivedIdTest, testing::Values(IdCase{42, true}, IdCase{-1, false}));

TEST_F(EngineTest, TagGoesOnEveryMessageAndEventUntilCleared) {
  // Created without its threads, so that the tag is set before the open event can be posted.
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE, false);
  BMessage tag(kTag);
  tag.AddString("who", "session five");
  connection.Looper()->SetTagMessage("knTag", tag);
  ASSERT_TRUE(connection.Start());
  ASSERT_TRUE(WriteMessage(connection.Peer(), TestMessage(1)));
  // A message may reach the target before the open event does.
  ASSERT_TRUE(sink.WaitFor('TEST', 1));
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  // A null name clears the tag. Both waits above have to come first: cleared any earlier, the tag
  // could be missing from an open event or a first message still on its way.
  connection.Looper()->SetTagMessage(nullptr, BMessage());
  ASSERT_TRUE(WriteMessage(connection.Peer(), TestMessage(2)));
  CloseSocket(connection.Peer());
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));

  std::vector<BMessage> tagged = {sink.Of(KN_CODE_CONNECTIONOPEN)[0], sink.Of('TEST')[0]};
  for (const BMessage& message : tagged) {
    BMessage carried;
    ASSERT_EQ(B_OK, message.FindMessage("knTag", &carried)) << message.what;
    EXPECT_STREQ("session five", carried.FindString("who"));
  }
  EXPECT_EQ(1, IndexOf(sink.Of('TEST')[0]));
  ASSERT_EQ(2u, sink.Count('TEST'));
  EXPECT_EQ(2, IndexOf(sink.Of('TEST')[1]));
  EXPECT_FALSE(sink.Of('TEST')[1].HasMessage("knTag"));
  EXPECT_FALSE(sink.Of(KN_CODE_CONNECTIONCLOSED)[0].HasMessage("knTag"));
  // Two 'TEST' messages, one open event and one close event, and nothing besides.
  EXPECT_EQ(4u, sink.All().size());
}

// --- What goes out -----------------------------------------------------------

TEST_F(EngineTest, SentMessageLeavesWithoutItsCidAndOtherwiseUnchanged) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE);
  BMessage outgoing = TestMessage(7, 300);
  outgoing.AddString("note", "kept");
  // Only the copy gets the id, so `outgoing` remains the exact bytes to expect on the wire.
  BMessage stamped(outgoing);
  stamped.AddInt32(KN_NAME_CID, 31);
  ASSERT_EQ(B_OK, connection.Post(stamped));

  BMessage onWire;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &onWire));
  EXPECT_FALSE(onWire.HasInt32(KN_NAME_CID));
  EXPECT_EQ(FlatBytes(outgoing), FlatBytes(onWire));
}

TEST_F(EngineTest, MessagesQueuedBeforeTheStartGoOutOnceOpen) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE, false);
  for (int32 i = 0; i < 3; i++) Queue(connection, new BMessage(TestMessage(i)));
  ASSERT_TRUE(connection.Start());
  for (int32 i = 0; i < 3; i++) {
    BMessage onWire;
    ASSERT_TRUE(ReadMessage(connection.Peer(), &onWire)) << i;
    EXPECT_EQ(i, IndexOf(onWire));
  }
}

TEST_F(EngineTest, StopSendingDropsItselfAndTheRestOfItsPassThenCloses) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE, false);
  // Queued before the start, these three make up one pass: a message, the stop code, and a message
  // that must not leave.
  Queue(connection, new BMessage(TestMessage(1)));
  Queue(connection, new BMessage(KN_INTERNAL_STOPSENDING));
  Queue(connection, new BMessage(TestMessage(2)));
  ASSERT_TRUE(connection.Start());

  BMessage onWire;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &onWire));
  EXPECT_EQ(1, IndexOf(onWire));
  // The stream ends straight after message 1, so neither the stop code nor message 2 was written.
  EXPECT_TRUE(ReadsEndOfStream(connection.Peer()));
  EXPECT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(EngineTest, UnderBatchingStopSendingTravelsInsideTheEnvelope) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_BATCH, false);
  Queue(connection, new BMessage(TestMessage(1)));
  Queue(connection, new BMessage(KN_INTERNAL_STOPSENDING));
  Queue(connection, new BMessage(TestMessage(2)));
  ASSERT_TRUE(connection.Start());

  BMessage envelope;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &envelope));
  ASSERT_EQ(KN_ENCODING_BATCH, envelope.what);
  // The same three entries as in the unbatched test, but all of them leave, including the one
  // after the stop code. Inside an envelope the code is mere content and does not stop the sender.
  ASSERT_EQ(3, CountOfField(envelope, "m"));
  BMessage inner;
  ASSERT_EQ(B_OK, envelope.FindMessage("m", 1, &inner));
  EXPECT_EQ(KN_INTERNAL_STOPSENDING, inner.what);
  // Still open: a later post goes out too.
  ASSERT_EQ(B_OK, connection.Post(TestMessage(3)));
  BMessage later;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &later));
  EXPECT_EQ(3, IndexOf(later));
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(EngineTest, StopMarkerInABatchedPassSendsWhatCameBeforeItThenCloses) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_BATCH, false);
  Queue(connection, new BMessage(TestMessage(1)));
  Queue(connection, new BMessage(TestMessage(2)));
  // The null marker does stop a batched sender. Messages 1 and 2 still go out in an envelope of
  // two, and message 3 is left out although it was in the queue before the start.
  Queue(connection, nullptr);
  Queue(connection, new BMessage(TestMessage(3)));
  ASSERT_TRUE(connection.Start());

  BMessage envelope;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &envelope));
  ASSERT_EQ(KN_ENCODING_BATCH, envelope.what);
  ASSERT_EQ(2, CountOfField(envelope, "m"));
  for (int32 i = 0; i < 2; i++) {
    BMessage inner;
    ASSERT_EQ(B_OK, envelope.FindMessage("m", i, &inner));
    EXPECT_EQ(i + 1, IndexOf(inner));
  }
  EXPECT_TRUE(ReadsEndOfStream(connection.Peer()));
}

struct PassCase {
  const char* name;
  int32 encoding;
  int count;            // messages in the pass
  size_t padding;       // bytes of each
  uint32 expectedWhat;  // the code of the one message that goes out
};

class PassPackingTest : public EngineTest, public testing::WithParamInterface<PassCase> {};

// One pass becomes at most one message on the wire, and the receiving side
// gets back what was posted, in order.
TEST_P(PassPackingTest, OnePassIsOneMessageOnTheWire) {
  const PassCase& c = GetParam();
  RawConnection sender(sink.Messenger(), 5, c.encoding, false);
  std::vector<std::string> posted;
  for (int32 i = 0; i < c.count; i++) {
    BMessage message = TestMessage(i, c.padding);
    // Taken before the message is queued and without an id, so that it can be compared byte for
    // byte with what the receiver delivers.
    posted.push_back(FlatBytes(message));
    Queue(sender, new BMessage(message));
  }
  ASSERT_TRUE(sender.Start());
  BMessage first;
  ASSERT_TRUE(ReadMessage(sender.Peer(), &first));
  EXPECT_EQ(c.expectedWhat, first.what);

  // Hand the bytes to a second engine, which unpacks whatever it gets.
  MessageSink receiverSink;
  // Its own encoding is none: what it unpacks depends on the code of the message that arrives, not
  // on its setting for sending. Id 6 differs from the sender's 5, so a stamp shows which engine
  // put it there.
  RawConnection receiver(receiverSink.Messenger(), 6, KN_ENCODING_NONE);
  ASSERT_TRUE(WriteMessage(receiver.Peer(), first));
  // Waits for the full number of inner messages, since one envelope is delivered as several
  // separate messages.
  ASSERT_TRUE(receiverSink.WaitFor('TEST', size_t(c.count)));
  std::vector<BMessage> got = receiverSink.Of('TEST');
  ASSERT_EQ(posted.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(6, CidOf(got[i])) << i;
    // The stamp is the one difference allowed between what was posted and what was delivered.
    got[i].RemoveName(KN_NAME_CID);
    EXPECT_EQ(posted[i], FlatBytes(got[i])) << i;
  }
}

// A batch of one travels as the plain message, without an envelope, and so does a small message
// under light compression. All three zlib settings put the light code on the wire, so a receiver
// needs to know only that one. In the last two cases 20 messages share a single compressed
// message.
INSTANTIATE_TEST_SUITE_P(
    Encodings, PassPackingTest,
    testing::Values(PassCase{"BatchOfOne", KN_ENCODING_BATCH, 1, 10, 'TEST'},
                    PassCase{"BatchOfThree", KN_ENCODING_BATCH, 3, 10, KN_ENCODING_BATCH},
                    PassCase{"LightIncompressible", KN_ENCODING_ZLIBLIGHT, 1, 0, 'TEST'},
                    PassCase{"LightLarge", KN_ENCODING_ZLIBLIGHT, 1, 20000, KN_ENCODING_ZLIBLIGHT},
                    PassCase{"MediumBatch", KN_ENCODING_ZLIBMEDIUM, 20, 500, KN_ENCODING_ZLIBLIGHT},
                    PassCase{"HeavyBatch", KN_ENCODING_ZLIBHEAVY, 20, 500, KN_ENCODING_ZLIBLIGHT}),
    [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, UnknownEncodingIsReportedOnEveryPassAndSendsUnpacked) {
  StdoutCapture capture;
  // 0x1234 is 4660 in decimal, the form in which the report names it. The capture is already
  // running, as the first report comes with the first pass.
  RawConnection connection(sink.Messenger(), 5, 0x1234, false);
  Queue(connection, new BMessage(TestMessage(1)));
  Queue(connection, new BMessage(TestMessage(2)));
  ASSERT_TRUE(connection.Start());
  for (int32 i = 1; i <= 2; i++) {
    BMessage onWire;
    ASSERT_TRUE(ReadMessage(connection.Peer(), &onWire));
    EXPECT_EQ(i, IndexOf(onWire));
  }
  // Posted after the other two were read, so it makes a pass of its own. Three messages in two
  // passes give two reports, not three.
  ASSERT_EQ(B_OK, connection.Post(TestMessage(3)));
  BMessage third;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &third));
  const std::string line = "knSharedConnectionImp:  Error, unknown encoding method 4660\n";
  // Reading message 3 is taken as proof that both reports are out, so a report has to be printed
  // before its pass is written.
  const std::string text = capture.Finish();
  size_t seen = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) seen++;
  EXPECT_EQ(2u, seen) << text;
}

// A sequenced-packet socket keeps the boundaries of every write, so the peer
// sees exactly how the send thread wrote.
TEST_F(EngineTest, APassIsWrittenWithOneCall) {
  int ends[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends));
  // The raw connection takes ends[0] over, which leaves only ends[1] for the test to close.
  knConnection* looper =
      new knConnection(new knRawConnection(ends[0]), sink.Messenger(), -1, 5, BMessage(0),
                       KNNodeSpec("packets"), B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  looper->Run();
  std::string expected;
  for (int32 i = 0; i < 64; i++) {
    // The last of the 64 is far larger than the rest, so the single write has to take in many
    // small messages and a big one together.
    BMessage message = TestMessage(i, i == 63 ? 60000 : 40);
    expected += FlatBytes(message);
    looper->GetEngine()->PostNextMessage(new BMessage(message));
  }
  ASSERT_TRUE(looper->Lock());
  // Comes after all 64 are queued, so that the first pass of the send thread finds every one of
  // them.
  ASSERT_TRUE(looper->StartThreads());
  looper->Unlock();

  // The extra 4096 bytes matter: recv cuts a longer record to the buffer's size and drops the
  // rest. With a buffer of exactly the expected size, a write with surplus bytes at its end would
  // look right.
  std::string record(expected.size() + 4096, '\0');
  const ssize_t got = recv(ends[1], &record[0], record.size(), 0);
  ASSERT_EQ(ssize_t(expected.size()), got);
  record.resize(size_t(got));
  // Compared as a plain condition, so that a failure does not print more than 60000 bytes.
  EXPECT_TRUE(record == expected);
  // Lock fails if the looper is gone already. Quit ends the looper and BLooper then deletes it, so
  // the pointer must not be used after this line.
  if (looper->Lock()) looper->Quit();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  CloseSocket(ends[1]);
}

TEST_F(EngineTest, ALongBatchedPassIsSeveralEnvelopesInOneWrite) {
  int ends[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends));
  knConnection* looper =
      new knConnection(new knRawConnection(ends[0]), sink.Messenger(), -1, 5, BMessage(0),
                       KNNodeSpec("packets"), B_NORMAL_PRIORITY, KN_ENCODING_BATCH);
  looper->Run();
  // All 300 are waiting before the threads start, so they belong to one pass.
  for (int32 i = 0; i < 300; i++)
    looper->GetEngine()->PostNextMessage(new BMessage(TestMessage(i)));
  ASSERT_TRUE(looper->Lock());
  ASSERT_TRUE(looper->StartThreads());
  looper->Unlock();

  std::string record(1 << 20, '\0');
  // A single recv returns one record, so whatever it holds was written by one call.
  const ssize_t got = recv(ends[1], &record[0], record.size(), 0);
  ASSERT_GT(got, 0);
  BMemoryIO stream(record.data(), size_t(got));
  std::vector<int32> counts;
  // Runs on from envelope to envelope, so it checks the order across their borders as well as
  // inside each.
  int32 next = 0;
  BMessage envelope;
  // Takes envelopes off the record until its bytes are used up. One that cannot be read ends the
  // loop too, and then the counts below do not match.
  while (stream.Position() < got && envelope.Unflatten(&stream) == B_OK) {
    ASSERT_EQ(KN_ENCODING_BATCH, envelope.what);
    counts.push_back(CountOfField(envelope, "m"));
    for (int32 i = 0; i < counts.back(); i++) {
      BMessage inner;
      ASSERT_EQ(B_OK, envelope.FindMessage("m", i, &inner));
      EXPECT_EQ(next++, IndexOf(inner));
    }
  }
  // An envelope is closed at 128 messages and the next one begun: 300 = 128 + 128 + 44.
  EXPECT_EQ(std::vector<int32>({128, 128, 44}), counts);
  if (looper->Lock()) looper->Quit();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  CloseSocket(ends[1]);
}

// --- Closing -----------------------------------------------------------------

TEST_F(EngineTest, QuittingSendsEverythingPostedBeforeThenEndsTheStream) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE);
  const int32 kCount = 500;
  // Held, the looper cannot hand anything on: all of it is still in its
  // queue when it is told to quit.
  ASSERT_TRUE(connection.Looper()->Lock());
  for (int32 i = 0; i < kCount; i++) ASSERT_EQ(B_OK, connection.Post(TestMessage(i, 100)));
  // Called by the thread that holds the looper, before the peer has read anything. All 500
  // messages are read only after it returns, so quitting must not discard what was accepted
  // earlier.
  connection.Quit();
  for (int32 i = 0; i < kCount; i++) {
    BMessage onWire;
    ASSERT_TRUE(ReadMessage(connection.Peer(), &onWire)) << i;
    ASSERT_EQ(i, IndexOf(onWire));
  }
  EXPECT_TRUE(ReadsEndOfStream(connection.Peer()));
  EXPECT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

TEST_F(EngineTest, PeerClosingClosesOnceAndLeavesNoThreadBehind) {
  // Counted with the sink already running. At most 1 inside the block therefore leaves room for
  // the connection's looper alone, and 0 after it for nothing.
  const ThreadCensus threads;
  {
    RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE);
    ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
    CloseSocket(connection.Peer());
    ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
    // Both connection threads end although the looper still holds the engine.
    EXPECT_TRUE(threads.WaitForAtMost(1)) << threads.Count() << " threads";
  }
  EXPECT_TRUE(threads.WaitForAtMost(0)) << threads.Count() << " threads left";
  EXPECT_EQ(1u, sink.Count(KN_CODE_CONNECTIONCLOSED));
  EXPECT_EQ(1u, sink.Count(KN_CODE_CONNECTIONOPEN));
}

// --- What never left ----------------------------------------------------------

// The "index" values of `messages`, which are deleted.
std::vector<int32> IndexesOf(BList& messages) {
  std::vector<int32> indexes;
  for (int32 i = 0; i < messages.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(messages.ItemAt(i));
    indexes.push_back(IndexOf(*message));
    delete message;
  }
  // A BList does not own what its items point to, so without this it would go on holding pointers
  // to deleted messages.
  messages.MakeEmpty();
  return indexes;
}

// The parameter is the encoding. Messages have to come back singly under batching too, not wrapped
// in the envelope they might have left in.
class UnsentTest : public EngineTest, public testing::WithParamInterface<int32> {};

// Whatever waited in the looper or the engine when the peer went, and
// whatever came after, goes back to the owner whole and in order.
TEST_P(UnsentTest, WhatWasQueuedWhenThePeerWentComesBackInOrder) {
  RawConnection connection(sink.Messenger(), 5, GetParam());
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  // Held, the looper hands nothing on until it is told to quit.
  ASSERT_TRUE(connection.Looper()->Lock());
  for (int32 i = 0; i < 4; i++) ASSERT_EQ(B_OK, connection.Post(TestMessage(i)));
  connection.ClosePeer();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  // Straight into the engine, after it closed.
  Queue(connection, new BMessage(TestMessage(4)));
  BList undelivered;
  // Nothing had been sent to the peer, so no bytes were left unread at its end and its closing is
  // an orderly end of the stream, not a reset. That is the cause given here.
  EXPECT_EQ("the peer closed the connection", connection.QuitAndCollect(undelivered));
  // In the order the engine got them: the looper hands its four on only as
  // it ends.
  EXPECT_EQ((std::vector<int32>{4, 0, 1, 2, 3}), IndexesOf(undelivered));
}

// A peer that stops reading and then goes: what the socket took whole
// counts as sent, everything after it comes back, and nothing twice.
TEST_P(UnsentTest, APeerThatStopsReadingGetsBackOnlyWhatNeverLeft) {
  // The threads are held back so that the queue limit is in force before anything is sent.
  RawConnection connection(sink.Messenger(), 5, GetParam(), false);
  // The limit below comes to 400 * 65 * 1024 = 26,624,000 bytes, against 26,214,400 bytes of
  // padding. That leaves each message 1 KiB for everything else in it.
  const int32 kCount = 400;  // 64 KiB each: far more than the socket buffers hold
  // The send queue holds the whole burst, so that every post goes in while
  // the peer does not read.
  connection.Looper()->GetEngine()->SetSendQueueLimit(kCount * 65 * 1024);
  ASSERT_TRUE(connection.Start());
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  for (int32 i = 0; i < kCount; i++) ASSERT_EQ(B_OK, connection.Post(TestMessage(i, 64 * 1024)));
  // The first message or envelope on the wire: the last index it holds.
  BMessage first;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &first));
  // This is the answer for a plain message. For an envelope the loop replaces it with the index of
  // each inner message in turn, and so ends with the last one.
  int32 lastRead = IndexOf(first);
  BMessage inner;
  for (int32 i = 0; first.what == KN_ENCODING_BATCH && first.FindMessage("m", i, &inner) == B_OK;
       i++)
    lastRead = IndexOf(inner);
  ASSERT_GE(lastRead, 0);
  // Unread bytes make the close a reset, which fails the blocked write.
  connection.ClosePeer();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  BList undelivered;
  // Only the empty string is wrong here, as it would mean that the connection was still open.
  EXPECT_NE("", connection.QuitAndCollect(undelivered));
  const std::vector<int32> back = IndexesOf(undelivered);
  ASSERT_FALSE(back.empty());
  // If the peer read up to index 9, the list may start at 10 or later, because the socket can have
  // taken more than the peer read. From its start it has to run without a gap to 399, the last one
  // posted.
  EXPECT_GT(back.front(), lastRead) << "what the peer read counts as sent";
  for (size_t i = 0; i < back.size(); i++)
    ASSERT_EQ(back.front() + int32(i), back[i]) << "one run, in order, up to the last";
  EXPECT_EQ(kCount - 1, back.back());
}

INSTANTIATE_TEST_SUITE_P(Encodings, UnsentTest,
                         testing::Values(int32(KN_ENCODING_NONE), int32(KN_ENCODING_BATCH)),
                         [](const testing::TestParamInfo<int32>& info) {
                           return info.param == KN_ENCODING_NONE ? "None" : "Batch";
                         });

TEST_F(EngineTest, WhileOpenNothingIsTakenBack) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  // Keeps the message in the looper's queue, so that it is still unsent when the quit comes.
  ASSERT_TRUE(connection.Looper()->Lock());
  ASSERT_EQ(B_OK, connection.Post(TestMessage(1)));
  BList undelivered;
  // An open connection gives neither a cause nor messages, since it will still send them itself.
  // An owner that got one back and posted it again elsewhere would have it delivered twice.
  EXPECT_EQ("", connection.QuitAndCollect(undelivered));
  EXPECT_TRUE(undelivered.IsEmpty());
  // It still goes out.
  BMessage onWire;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &onWire));
  EXPECT_EQ(1, IndexOf(onWire));
  EXPECT_TRUE(ReadsEndOfStream(connection.Peer()));
}

TEST_F(EngineTest, WhatNobodyTakesBackIsCountedWhenTheEngineGoes) {
  // The count below is narrowed to the connection's own threads by name, because the looper is
  // still running at that point.
  const ThreadCensus threads;
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  connection.ClosePeer();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  // The send thread reports the close before it lets go of the engine.
  ASSERT_TRUE(threads.WaitForAtMost(0, "Kelpnet TCP"));
  // The engine still takes messages after its close, but no thread is left to send them. Nobody
  // collects them in this test, so they are still there when the engine is destroyed.
  for (int32 i = 0; i < 3; i++) Queue(connection, new BMessage(TestMessage(i)));
  StdoutCapture capture;
  // The threads have let go already: the looper's end destroys the engine.
  ASSERT_TRUE(connection.Looper()->Lock());
  connection.Looper()->QuitAndWait();
  EXPECT_NE(std::string::npos,
            capture.Finish().find("knSharedConnectionImp:  3 messages for [] port 0 were never "
                                  "sent (the peer closed the connection), dropping them.\n"));
}

// --- Received envelopes ------------------------------------------------------

std::string Envelope(uint32 what, const std::vector<BMessage>& inner) {
  // Builds by hand what a batching sender writes, which also allows an envelope with nothing in
  // it.
  BMessage envelope(what);
  for (const BMessage& message : inner) envelope.AddMessage("m", &message);
  return FlatBytes(envelope);
}

std::string Compressed(const BMessage& inner, bool damaged) {
  // The copy is handed over to the call, and only the message that comes back is deleted here.
  // Even at level 9 it carries the light code.
  BMessage* envelope = MakeZlibCompressedMessage(new BMessage(inner), 9);
  EXPECT_EQ(KN_ENCODING_ZLIBLIGHT, envelope->what);
  if (damaged) {
    const void* data;
    ssize_t size;
    EXPECT_EQ(B_OK, envelope->FindData("z", B_ANY_TYPE, &data, &size));
    // Copied out first, because FindData points into the message and RemoveName frees what it
    // points to.
    std::string broken(static_cast<const char*>(data), size_t(size));
    // The first two bytes stay as they are and every later one changes, since an exclusive or with
    // a non-zero value never gives the same byte back. The length is kept, so only the content is
    // wrong.
    for (size_t i = 2; i < broken.size(); i++) broken[i] = char(broken[i] ^ 0x5A);
    envelope->RemoveName("z");
    envelope->AddData("z", B_ANY_TYPE, broken.data(), ssize_t(broken.size()));
  }
  const std::string bytes = FlatBytes(*envelope);
  delete envelope;
  return bytes;
}

struct ArrivalCase {
  const char* name;
  // A function, so that the bytes are made while the test runs and the checks inside Compressed
  // count towards that test.
  std::function<std::string()> bytes;
  std::vector<int32> delivered;  // indexes of the 'TEST' messages that reach the target
  uint32 otherDelivered;         // a non-'TEST' code that reaches the target, or 0
};

class ArrivalTest : public EngineTest, public testing::WithParamInterface<ArrivalCase> {};

// Whatever the peer sends, the connection stays open and the next message
// still arrives after it.
TEST_P(ArrivalTest, EnvelopesAreUnpackedAndOddMessagesPassAsTheyAre) {
  const ArrivalCase& c = GetParam();
  StdoutCapture capture;
  RawConnection connection(sink.Messenger(), 8, KN_ENCODING_NONE);
  ASSERT_TRUE(WriteBytes(connection.Peer(), c.bytes()));
  // No case uses index 1000, so it serves as an end mark. Once it has arrived, whatever the bytes
  // before it led to has been delivered, and the counts below are final.
  ASSERT_TRUE(WriteMessage(connection.Peer(), TestMessage(1000)));
  ASSERT_TRUE(sink.WaitFor('TEST', c.delivered.size() + 1));
  capture.Finish();

  std::vector<BMessage> tests = sink.Of('TEST');
  ASSERT_EQ(c.delivered.size() + 1, tests.size());
  for (size_t i = 0; i < c.delivered.size(); i++) EXPECT_EQ(c.delivered[i], IndexOf(tests[i]));
  EXPECT_EQ(1000, IndexOf(tests.back()));
  if (c.otherDelivered != 0) {
    // A code that is not unpacked is treated like any other message, down to the stamp with the
    // local id 8.
    ASSERT_EQ(1u, sink.Count(c.otherDelivered));
    EXPECT_EQ(8, CidOf(sink.Of(c.otherDelivered)[0]));
  }
  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONCLOSED));
}

// An empty batch and a damaged compressed message deliver nothing, and yet the connection goes on.
// The medium, heavy and none codes are not taken for envelopes on arrival and reach the target as
// ordinary messages, which fits a sender that marks every compressed message with the light code.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ArrivalTest,
    testing::Values(
        ArrivalCase{"Batch",
                    [] {
                      return Envelope(KN_ENCODING_BATCH, {TestMessage(1), TestMessage(2)});
                    },
                    {1, 2},
                    0},
        ArrivalCase{"BatchWithoutMessages", [] { return Envelope(KN_ENCODING_BATCH, {}); }, {}, 0},
        ArrivalCase{"CompressedBatch",
                    [] {
                      // Two layers, a batch inside a compressed message. Indexes 1 to 3 arriving
                      // in order show that both were taken off.
                      BMessage batch(KN_ENCODING_BATCH);
                      for (int32 i = 1; i <= 3; i++) {
                        BMessage inner = TestMessage(i, 4000);
                        batch.AddMessage("m", &inner);
                      }
                      return Compressed(batch, false);
                    },
                    {1, 2, 3},
                    0},
        ArrivalCase{
            "DamagedCompressed", [] { return Compressed(TestMessage(9, 5000), true); }, {}, 0},
        ArrivalCase{"MediumCode",
                    [] { return FlatBytes(BMessage(KN_ENCODING_ZLIBMEDIUM)); },
                    {},
                    KN_ENCODING_ZLIBMEDIUM},
        ArrivalCase{"HeavyCode",
                    [] { return FlatBytes(BMessage(KN_ENCODING_ZLIBHEAVY)); },
                    {},
                    KN_ENCODING_ZLIBHEAVY},
        ArrivalCase{"NoneCode",
                    [] { return FlatBytes(BMessage(KN_ENCODING_NONE)); },
                    {},
                    KN_ENCODING_NONE}),
    [](const testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

// --- Hostile peers -----------------------------------------------------------

std::string ValidBytes(int32 index) { return FlatBytes(TestMessage(index, 64)); }

struct HostileCase {
  const char* name;
  std::function<std::string()> bytes;
  bool peerCloses;     // the peer closes after writing (else it stays silent)
  int deliveredFirst;  // 'TEST' messages that come through before the fault
};

class HostilePeerTest : public EngineTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeerTest, BadInputClosesThatConnectionOnly) {
  const HostileCase& c = GetParam();
  MessageSink healthySink;
  // Has a sink of its own, so that an event from one connection cannot be mistaken for one from
  // the other.
  RawConnection healthy(healthySink.Messenger(), 21, KN_ENCODING_NONE);
  RawConnection hostile(sink.Messenger(), 22, KN_ENCODING_NONE);
  ASSERT_TRUE(WriteBytes(hostile.Peer(), c.bytes()));
  // Shuts only the writing half, so that the test can still read how the engine ends its side.
  // Without this the peer stays connected and silent, and the engine has to close because of the
  // bytes alone.
  if (c.peerCloses) shutdown(hostile.Peer(), SHUT_WR);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  EXPECT_EQ(22, CidOf(sink.Of(KN_CODE_CONNECTIONCLOSED)[0]));
  EXPECT_EQ(size_t(c.deliveredFirst), sink.Count('TEST'));
  EXPECT_TRUE(ReadsEndOfStream(hostile.Peer()));

  // Used only after the other connection has closed, to show that the failure did not spread.
  ASSERT_TRUE(WriteMessage(healthy.Peer(), TestMessage(77)));
  ASSERT_TRUE(healthySink.WaitFor('TEST'));
  EXPECT_EQ(21, CidOf(healthySink.Of('TEST')[0]));
  EXPECT_EQ(0u, healthySink.Count(KN_CODE_CONNECTIONCLOSED));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, HostilePeerTest,
    testing::Values(HostileCase{"Garbage", [] { return std::string(64, '\x5A'); }, false, 0},
                    HostileCase{"ValidThenGarbage",
                                [] {
                                  // The whole message at the front is still delivered, and only
                                  // what follows it brings the close.
                                  return ValidBytes(1) +
                                         std::string("not a message at all...........");
                                },
                                false, 1},
                    HostileCase{"TruncatedMessage",
                                [] {
                                  // Half a message and then the end of the stream: the rest never
                                  // comes, and the part that did must not be delivered.
                                  std::string bytes = ValidBytes(1);
                                  return bytes.substr(0, bytes.size() / 2);
                                },
                                true, 0},
                    HostileCase{"DeclaresAGigabyte",
                                [] {
                                  // The declared size is 1,073,741,824 bytes, while the peer sends
                                  // one small message and stays connected. With no end of stream
                                  // to react to, the connection has to close over the size itself.
                                  std::string bytes = ValidBytes(1);
                                  // The size word follows the magic word, in the writer's byte
                                  // order.
                                  const uint32 huge = 0x40000000u;
                                  // Overwrites bytes 4 to 7 and nothing else, so the size word is
                                  // the only thing wrong with the message.
                                  bytes.replace(4, 4, reinterpret_cast<const char*>(&huge), 4);
                                  return bytes;
                                },
                                false, 0},
                    HostileCase{"DeclaresMuchThenCloses",
                                [] {
                                  std::string bytes = ValidBytes(1);
                                  // 200 << 20 is 209,715,200 bytes. Here the peer also ends its
                                  // stream, so the close must come whether or not such a size is
                                  // accepted.
                                  const uint32 large = 200u << 20;
                                  bytes.replace(4, 4, reinterpret_cast<const char*>(&large), 4);
                                  return bytes;
                                },
                                true, 0},
                    HostileCase{"EndsRightAfterTheHeader",
                                [] { return ValidBytes(1).substr(0, 16); }, true, 0}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// --- Set-up failures ---------------------------------------------------------

struct SetupFailureCase {
  const char* name;
  // Called when the test runs, because one case has to find a free port at that moment.
  std::function<KNNodeSpec()> spec;
  // The first line printed, with its line break. The text from `detail` has to follow it directly.
  const char* line;
  // The start of the line after it, which says what happened.
  std::function<std::string(const KNNodeSpec&)> detail;
};

class SetupFailureTest : public EngineTest, public testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailureTest, FailedSetupClosesOnceWithItsIdAndNeverOpens) {
  const SetupFailureCase& c = GetParam();
  // Made once and kept, as another call could give a different port and the expected texts contain
  // the port number.
  const KNNodeSpec spec = c.spec();
  StdoutCapture capture;
  knConnection* looper = new knConnection(new knStraightConnection, sink.Messenger(), -1, 17,
                                          BMessage(0), spec, B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  looper->Run();
  // Waiting for the connection to open, as a new child's first messages do.
  looper->GetEngine()->PostNextMessage(new BMessage(TestMessage(1)));
  ASSERT_TRUE(looper->Lock());
  ASSERT_TRUE(looper->StartThreads());
  looper->Unlock();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  // The printed lines are expected to be complete by the time the close event arrives.
  const std::string text = capture.Finish();
  ASSERT_TRUE(looper->Lock());
  BList undelivered;
  // Ends the looper and hands over the message that was waiting for the connection to open. The
  // looper is not touched after this.
  const std::string reason = looper->QuitAndCollectUndelivered(undelivered);
  EXPECT_EQ((std::vector<int32>{1}), IndexesOf(undelivered));
  // The cause is the detail line's text.
  std::string expected = c.detail(spec).substr(std::strlen("knStraightConnection:  "));
  // Two of the causes give a whole line with its break. The third stops in the middle of one,
  // where the resolver's own words begin, so the comparison below covers only the length of the
  // expected text.
  if (expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(expected, reason.substr(0, expected.size())) << reason;

  EXPECT_EQ(0u, sink.Count(KN_CODE_CONNECTIONOPEN));
  ASSERT_EQ(1u, sink.Count(KN_CODE_CONNECTIONCLOSED));
  EXPECT_EQ(17, CidOf(sink.Of(KN_CODE_CONNECTIONCLOSED)[0]));
  // Searched for as one string, so nothing may be printed between the two lines.
  const size_t line = text.find(std::string(c.line) + c.detail(spec));
  ASSERT_NE(std::string::npos, line) << text;
  // Looked for from the start of the detail line, since the expected text does not always reach
  // that line's end.
  const size_t detailEnd = text.find('\n', line + std::strlen(c.line));
  // The engine's own report has to start on the very next line, which makes three lines in a fixed
  // order.
  EXPECT_EQ(detailEnd + 1, text.find("knSharedConnectionImp:  SetupConnection failed!\n", line))
      << text;
}

uint16 PortWithNoListener() {
  // The listener goes when the function returns, which leaves the number of a port that was free
  // to bind a moment ago.
  TestListener listener;
  return listener.Port();
}

// The first two causes fail while the name is looked up, the third only when connecting. The
// top-level name "invalid" is reserved and never resolves, so the second does not depend on the
// network.
INSTANTIATE_TEST_SUITE_P(
    Causes, SetupFailureTest,
    testing::Values(
        SetupFailureCase{"NoHostName", [] { return KNNodeSpec("nameless"); },
                         "knStraightConnection:  Error looking up hostname []\n",
                         [](const KNNodeSpec& spec) {
                           return "knStraightConnection:  couldn't look up host name [] (port " +
                                  std::to_string(spec.GetPortNumber()) +
                                  "): no host name was given\n";
                         }},
        SetupFailureCase{
            "UnknownHost", [] { return KNNodeSpec("x", "no-such-host.invalid", 2958); },
            "knStraightConnection:  Error looking up hostname [no-such-host.invalid]\n",
            [](const KNNodeSpec&) {
              // What the resolver says depends on the machine.
              return std::string(
                  "knStraightConnection:  couldn't look up host name "
                  "[no-such-host.invalid] (port 2958): ");
            }},
        SetupFailureCase{
            "NobodyListens", [] { return LocalSpec(PortWithNoListener()); },
            "knStraightConnection:  connect() failed!\n",
            [](const KNNodeSpec& spec) {
              return "knStraightConnection:  connect() to [127.0.0.1] (127.0.0.1 port " +
                     std::to_string(spec.GetPortNumber()) + ") failed: Connection refused\n";
            }}),
    [](const testing::TestParamInfo<SetupFailureCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(EngineTest, SecondStartDoesNotStartAgain) {
  RawConnection connection(sink.Messenger(), 5, KN_ENCODING_NONE);
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONOPEN));
  // A repeated start is refused with false here, whereas KNDirectConnection answers the same
  // repeat with true.
  EXPECT_FALSE(connection.Start());
  connection.Quit();
  ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
  EXPECT_TRUE(ReadsEndOfStream(connection.Peer()));
  // One open event over the whole life of the connection shows that the refused start opened
  // nothing.
  EXPECT_EQ(1u, sink.Count(KN_CODE_CONNECTIONOPEN));
}

}  // namespace
