#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knEncoding.h>
#include <knSockIO.h>

#include <cstring>
#include <thread>

#include "TransportTestSupport.h"

namespace {

// What a connection's send thread does with one pass: pack it, then flatten
// each resulting message straight onto the socket stream.
void SendPass(knSockIO& out, std::vector<BMessage*> messages, int32 encoding) {
  OwnedMessages pass;
  for (BMessage* message : messages) pass.List().AddItem(message);
  BatchEncodeMessages(pass.List(), encoding);
  for (int32 i = 0; i < pass.Count(); i++) {
    if (pass.At(i) != nullptr) {
      EXPECT_EQ(B_OK, pass.At(i)->Flatten(&out));
    }
  }
}

// What a receive thread does: read one message at a time, unpack envelopes,
// and collect what would be delivered, until `expected` messages came or the
// stream failed.
std::vector<std::string> Receive(knSockIO& in, size_t expected) {
  std::vector<std::string> delivered;
  while (delivered.size() < expected) {
    BMessage message;
    if (message.Unflatten(&in) != B_OK) break;
    OwnedMessages unpacked;
    if (!BatchDecodeMessage(&message, unpacked.List())) {
      delivered.push_back(FlatBytes(message));
      continue;
    }
    for (int32 i = 0; i < unpacked.Count(); i++) delivered.push_back(FlatBytes(*unpacked.At(i)));
  }
  return delivered;
}

// Three passes: one message, a mixed handful, and 64 small ones.
std::vector<std::vector<BMessage*>> MakePasses(int32 firstId) {
  std::vector<std::vector<BMessage*>> passes(3);
  int32 id = firstId;
  passes[0].push_back(MakeTestMessage(id++, 3000, true));
  for (size_t payload : {size_t(0), size_t(20000), size_t(64), size_t(5000), size_t(1)})
    passes[1].push_back(MakeTestMessage(id++, payload, payload % 2 == 0));
  for (int i = 0; i < 64; i++) passes[2].push_back(MakeTestMessage(id++, 60, i % 3 == 0));
  return passes;
}

class EncodingPairTest : public testing::TestWithParam<std::tuple<int32, int32>> {};

// Each end packs with its own encoding; each receiver unpacks whatever comes,
// envelopes it would never make itself included.
TEST_P(EncodingPairTest, EveryPassArrivesWholeAndInOrderBothWays) {
  LoopbackPair pair;
  struct Direction {
    int sendSocket, recvSocket;
    int32 encoding;
    std::vector<std::string> sent, received;
  } directions[2] = {{pair.Near(), pair.Far(), std::get<0>(GetParam()), {}, {}},
                     {pair.Far(), pair.Near(), std::get<1>(GetParam()), {}, {}}};
  std::vector<std::thread> threads;
  for (Direction& d : directions) {
    auto passes = MakePasses(&d == &directions[0] ? 100 : 500);
    for (auto& pass : passes)
      for (BMessage* message : pass) d.sent.push_back(FlatBytes(*message));
    threads.emplace_back([&d, passes] {
      knSockIO out(d.sendSocket);
      for (auto& pass : passes) SendPass(out, pass, d.encoding);
    });
    threads.emplace_back([&d] {
      knSockIO in(d.recvSocket);
      d.received = Receive(in, d.sent.size());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Direction& d : directions) {
    ASSERT_EQ(d.sent.size(), d.received.size());
    for (size_t i = 0; i < d.sent.size(); i++) EXPECT_TRUE(d.sent[i] == d.received[i]) << i;
  }
}

const int32 kEncodings[] = {KN_ENCODING_NONE, KN_ENCODING_BATCH, KN_ENCODING_ZLIBLIGHT,
                            KN_ENCODING_ZLIBMEDIUM, KN_ENCODING_ZLIBHEAVY};

INSTANTIATE_TEST_SUITE_P(AllPairs, EncodingPairTest,
                         testing::Combine(testing::ValuesIn(kEncodings),
                                          testing::ValuesIn(kEncodings)));

// A flattened message, envelope or not, is handed to the stream whole.
TEST(LoopbackWriteTest, EachMessageOfAPassLeavesInOneWrite) {
  for (int32 encoding : kEncodings) {
    SCOPED_TRACE(encoding);
    OwnedMessages pass;
    for (int32 id = 0; id < 5; id++) pass.List().AddItem(MakeTestMessage(id, 4000, true));
    BatchEncodeMessages(pass.List(), encoding);
    ScriptedStream stream;
    for (int32 i = 0; i < pass.Count(); i++) {
      ASSERT_EQ(B_OK, pass.At(i)->Flatten(&stream));
      ASSERT_EQ(size_t(i + 1), stream.written.size());
      EXPECT_EQ(FlatBytes(*pass.At(i)), stream.written.back());
    }
  }
}

// A peer that closes in the middle of a message ends the reader with a failure.
TEST(LoopbackReaderTest, PeerClosingMidMessageFailsTheRead) {
  BMessage batch(KN_ENCODING_BATCH);
  for (int32 id = 0; id < 3; id++) {
    std::unique_ptr<BMessage> message(MakeTestMessage(id, 200, false));
    batch.AddMessage("m", message.get());
  }
  const std::string flat = FlatBytes(batch);
  for (size_t cut : {size_t(0), size_t(1), size_t(4), flat.size() / 2, flat.size() - 1}) {
    SCOPED_TRACE(cut);
    LoopbackPair pair;
    RawWrite(pair.Near(), flat.substr(0, cut));
    pair.CloseNear();
    knSockIO in(pair.Far());
    BMessage message;
    EXPECT_NE(B_OK, message.Unflatten(&in));
  }
}

// A message header that claims far more than the peer sends: refused at once
// when beyond any message, else the read fails when the peer stops.
TEST(LoopbackReaderTest, HeaderDeclaringHugeSizesFailsTheRead) {
  std::unique_ptr<BMessage> message(MakeTestMessage(1, 1000, false));
  const std::string flat = FlatBytes(*message);
  for (uint32 declared : {0xFFFFFFF8u, (256u << 20) + 8, 200u << 20, uint32(flat.size()) + 8}) {
    SCOPED_TRACE(declared);
    std::string claimed = flat;
    memcpy(&claimed[4], &declared, sizeof(declared));  // the size word, in our byte order
    LoopbackPair pair;
    RawWrite(pair.Near(), claimed);
    pair.CloseNear();
    knSockIO in(pair.Far());
    BMessage received;
    EXPECT_NE(B_OK, received.Unflatten(&in));
  }
}

TEST(LoopbackReaderTest, GarbageFailsTheRead) {
  std::string garbage(4096, '\0');
  uint32 state = 12345;
  for (char& c : garbage) {
    state = state * 1103515245u + 12345u;
    c = char(state >> 24);
  }
  LoopbackPair pair;
  RawWrite(pair.Near(), garbage);
  pair.CloseNear();
  knSockIO in(pair.Far());
  BMessage message;
  EXPECT_NE(B_OK, message.Unflatten(&in));
}

// A receive thread learns that its connection is going away: the watched word
// changes while it waits for the rest of a message, and its read fails.
TEST(LoopbackReaderTest, WatchingReaderStopsInsideAMessage) {
  std::unique_ptr<BMessage> message(MakeTestMessage(1, 500, false));
  const std::string flat = FlatBytes(*message);
  LoopbackPair pair;
  RawWrite(pair.Near(), flat.substr(0, flat.size() / 2));
  int word = 3;
  knSockIO in(pair.Far(), &word, 3, 1);
  HangGuard guard(pair.Near());
  std::thread changer([&] { __atomic_store_n(&word, 2, __ATOMIC_RELAXED); });
  BMessage received;
  EXPECT_NE(B_OK, received.Unflatten(&in));
  changer.join();
  EXPECT_FALSE(guard.Fired());
}

}  // namespace
