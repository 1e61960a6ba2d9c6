// The send thread streams a pass onto the socket (batch envelopes written
// piece by piece, large messages straight from their own bytes) rather than
// packing it into a list of messages first. What reaches the peer must still
// be exactly the bytes of the packed list, which the wire's recorded bytes
// pin: the packed messages flattened in order, up to the first stop marker,
// those sent unpacked without "knCID".
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knConnection.h>
#include <knEncoding.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

struct PassCase {
  const char* name;
  std::function<std::vector<BMessage*>()> make;  // null entries: stop markers
};

BMessage* Stamped(int32 index, size_t padding = 0) {
  BMessage* message = new BMessage(TestMessage(index, padding));
  message->AddInt32(KN_NAME_CID, 77);
  return message;
}

std::vector<BMessage*> Run(int32 count, size_t padding) {
  std::vector<BMessage*> pass;
  for (int32 i = 0; i < count; i++) pass.push_back(Stamped(i, padding));
  return pass;
}

const PassCase kPasses[] = {
    {"one", [] { return Run(1, 10); }},
    {"three", [] { return Run(3, 10); }},
    {"longer than an envelope", [] { return Run(300, 20); }},
    {"large among small",
     [] {
       return std::vector<BMessage*>{Stamped(0, 10), Stamped(1, 1 << 20), Stamped(2, 10),
                                     Stamped(3, 300000), Stamped(4, 70000)};
     }},
    {"stopped",
     [] {
       return std::vector<BMessage*>{Stamped(0), Stamped(1, 5000), nullptr, Stamped(2)};
     }},
};

const int32 kEncodings[] = {KN_ENCODING_NONE, KN_ENCODING_BATCH, KN_ENCODING_ZLIBLIGHT,
                            KN_ENCODING_ZLIBHEAVY};

// The packed list's bytes, as the engine's list packing and its send hook
// make them, for the pass closed by a stop marker.
std::string PackedBytes(const std::vector<BMessage*>& pass, int32 encoding) {
  BList list(20);
  for (BMessage* message : pass)
    list.AddItem(message != nullptr ? new BMessage(*message) : nullptr);
  list.AddItem(nullptr);
  BatchEncodeMessages(list, encoding);
  std::string bytes;
  bool stopped = false;
  for (int32 i = 0; i < list.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(list.ItemAt(i));
    stopped = stopped || message == nullptr;
    if (!stopped) {
      message->RemoveName(KN_NAME_CID);
      bytes += FlatBytes(*message);
    }
    delete message;
  }
  return bytes;
}

std::string ReadToEnd(int socket) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) return bytes;
    bytes.append(buffer, size_t(got));
  }
}

TEST(WireStream, APassReachesThePeerAsTheBytesOfItsPackedList) {
  for (const PassCase& pass : kPasses) {
    for (int32 encoding : kEncodings) {
      SCOPED_TRACE(std::string(pass.name) + ", encoding " + std::to_string(encoding));
      MessageSink sink;
      const std::vector<BMessage*> messages = pass.make();
      const std::string expected = PackedBytes(messages, encoding);
      RawConnection connection(sink.Messenger(), 5, encoding, false);
      // Queued before the start, so that all of it is one pass; the stop
      // marker at the end closes the connection once the pass is out.
      knSharedConnectionImp* engine = connection.Looper()->GetEngine();
      for (BMessage* message : messages) engine->PostNextMessage(message);
      engine->PostNextMessage(nullptr);
      ASSERT_TRUE(connection.Start());
      const std::string wire = ReadToEnd(connection.Peer());
      // Compared as a flag: a mismatch printed whole would run to megabytes.
      EXPECT_EQ(expected.size(), wire.size());
      EXPECT_TRUE(expected == wire) << "the bytes on the wire differ";
      ASSERT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
    }
  }
}

}  // namespace
