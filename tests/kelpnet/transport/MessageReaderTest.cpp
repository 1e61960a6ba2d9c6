// The receive side's reader: however the bytes of a stream are split as they
// come, it hands on every message once, in order, with envelopes unpacked,
// and stops at bytes that are not a message.
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knEncoding.h>
#include <knMessageReader.h>
#include <knSockIO.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TransportTestSupport.h"

namespace {

// A stream of every kind of thing a connection receives, and the messages
// a receiver must see for it.
struct Traffic {
  std::string bytes;
  std::vector<std::string> expected;
};

Traffic MixedTraffic() {
  Traffic traffic;
  auto plain = [&](BMessage* message) {
    traffic.bytes += FlatBytes(*message);
    traffic.expected.push_back(FlatBytes(*message));
    delete message;
  };
  auto packed = [&](std::vector<BMessage*> messages, int32 encoding) {
    OwnedMessages list;
    for (BMessage* message : messages) {
      traffic.expected.push_back(FlatBytes(*message));
      list.List().AddItem(message);
    }
    BatchEncodeMessages(list.List(), encoding);
    ASSERT_EQ(1, list.Count());
    ASSERT_TRUE(list.At(0)->what == KN_ENCODING_BATCH || list.At(0)->what == KN_ENCODING_ZLIBLIGHT);
    traffic.bytes += FlatBytes(*list.At(0));
  };
  plain(MakeTestMessage(1, 10, true));
  packed(
      {MakeTestMessage(2, 10, true), MakeTestMessage(3, 3000, false), MakeTestMessage(4, 0, true)},
      KN_ENCODING_BATCH);
  plain(MakeTestMessage(5, 1 << 20, false));
  packed({MakeTestMessage(6, 20000, true), MakeTestMessage(7, 100, true)}, KN_ENCODING_ZLIBMEDIUM);
  // An envelope without its messages is reported and gives nothing.
  BMessage empty(KN_ENCODING_BATCH);
  empty.AddInt32("n", 1);
  traffic.bytes += FlatBytes(empty);
  packed({MakeTestMessage(8, 200000, false), MakeTestMessage(9, 70000, false)}, KN_ENCODING_BATCH);
  plain(MakeTestMessage(10, 1, true));
  return traffic;
}

// Every message the reader hands on until it stops, asking for at most
// `limit` at a time.
std::vector<std::string> ReadAll(int socket, bool* endedCleanly, size_t limit = SIZE_MAX) {
  knSockIO stream(socket);
  knMessageReader reader(stream);
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<BMessage>> messages;
  for (;;) {
    messages.clear();
    if (!reader.Read(messages, limit)) break;
    for (const std::unique_ptr<BMessage>& message : messages) seen.push_back(FlatBytes(*message));
  }
  *endedCleanly = stream.PeerClosed();
  return seen;
}

// The size of the pieces the bytes come in, and the most messages taken at a
// time.
class MessageReaderTest : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(MessageReaderTest, EveryMessageOnceAndInOrderHoweverTheBytesAreSplit) {
  const Traffic traffic = MixedTraffic();
  const size_t chunk = std::get<0>(GetParam()) > 0 ? std::get<0>(GetParam()) : traffic.bytes.size();
  const size_t limit = std::get<1>(GetParam());
  LoopbackPair pair;
  HangGuard guard(pair.Far());
  std::thread writer([&] {
    for (size_t at = 0; at < traffic.bytes.size(); at += chunk)
      RawWrite(pair.Near(), traffic.bytes.substr(at, chunk));
    pair.CloseNear();
  });
  StdoutCapture capture;
  bool endedCleanly = false;
  const std::vector<std::string> seen = ReadAll(pair.Far(), &endedCleanly, limit);
  const std::string printed = capture.Finish();
  writer.join();
  EXPECT_FALSE(guard.Fired());
  EXPECT_TRUE(endedCleanly);
  ASSERT_EQ(traffic.expected.size(), seen.size());
  for (size_t i = 0; i < seen.size(); i++)
    EXPECT_TRUE(traffic.expected[i] == seen[i]) << "message " << i << " differs";
  EXPECT_NE(std::string::npos, printed.find("didn't find any submessages")) << printed;
}

// 0: everything in one write.
INSTANTIATE_TEST_SUITE_P(Chunks, MessageReaderTest,
                         testing::Combine(testing::Values(size_t(1), size_t(5), size_t(8),
                                                          size_t(4093), size_t(65536), size_t(0)),
                                          testing::Values(SIZE_MAX, size_t(1))));

// Messages that have all come are taken a limited number at a time, the
// rest left for the next call.
TEST(MessageReader, TakesNoMoreThanItsLimitAtATime) {
  const int kCount = 10;
  const size_t kLimit = 4;
  std::string bytes;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; i++) {
    std::unique_ptr<BMessage> message(MakeTestMessage(i, 10, true));
    sent.push_back(FlatBytes(*message));
    bytes += sent.back();
  }
  LoopbackPair pair;
  HangGuard guard(pair.Far());
  RawWrite(pair.Near(), bytes);
  pair.CloseNear();
  knSockIO stream(pair.Far());
  knMessageReader reader(stream);
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<BMessage>> messages;
  while (reader.Read(messages, kLimit)) {
    EXPECT_LE(messages.size(), kLimit);
    for (const std::unique_ptr<BMessage>& message : messages) seen.push_back(FlatBytes(*message));
    messages.clear();
  }
  EXPECT_FALSE(guard.Fired());
  EXPECT_TRUE(stream.PeerClosed());
  EXPECT_EQ(sent, seen);
}

// A large message whose peer closes before its last byte is no message: what
// came before it is handed on, then reading stops at the end of the stream.
TEST(MessageReader, ALargeMessageCutShortEndsTheStream) {
  std::unique_ptr<BMessage> small(MakeTestMessage(1, 10, true));
  std::unique_ptr<BMessage> large(MakeTestMessage(2, 1 << 20, false));
  const std::string whole = FlatBytes(*large);
  for (const size_t kept : {size_t(16), size_t(40000), whole.size() - 8}) {
    SCOPED_TRACE(kept);
    LoopbackPair pair;
    HangGuard guard(pair.Far());
    std::thread writer([&] {
      RawWrite(pair.Near(), FlatBytes(*small) + whole.substr(0, kept));
      pair.CloseNear();
    });
    bool endedCleanly = false;
    const std::vector<std::string> seen = ReadAll(pair.Far(), &endedCleanly);
    writer.join();
    EXPECT_FALSE(guard.Fired());
    EXPECT_TRUE(endedCleanly);
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(FlatBytes(*small) == seen[0]);
  }
}

// What came whole before bad bytes is still handed on; then reading stops.
TEST(MessageReader, StopsAtBytesThatAreNotAMessage) {
  std::unique_ptr<BMessage> first(MakeTestMessage(1, 10, true));
  // A batch envelope whose one message is damaged is no message at all.
  OwnedMessages list;
  list.List().AddItem(MakeTestMessage(2, 10, true));
  list.List().AddItem(MakeTestMessage(3, 10, true));
  CoalesceMessages(list.List());
  std::string damaged = FlatBytes(*list.At(0));
  damaged[16 + 8 + 4] ^= 0x55;  // the first packed message's magic
  for (const std::string& tail : {std::string(64, 'Z'), damaged}) {
    LoopbackPair pair;
    RawWrite(pair.Near(), FlatBytes(*first) + tail + FlatBytes(*first));
    pair.CloseNear();
    bool endedCleanly = true;
    const std::vector<std::string> seen = ReadAll(pair.Far(), &endedCleanly);
    EXPECT_FALSE(endedCleanly);
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(FlatBytes(*first) == seen[0]);
  }
}

}  // namespace
