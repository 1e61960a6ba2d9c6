// One loopback connection carrying 100-byte (104 flattened) messages, 64 per
// pass: each iteration sends one pass and waits for the receiving thread to
// confirm it has read (and unpacked) all 64, so every figure covers both ends.
// The raw socket rows move the same bytes with plain send and recv. Every row
// runs twice: "nodelay:0" keeps the socket as connections keep it (Nagle's
// algorithm on), "nodelay:1" turns the delay off to show the cost of the code
// alone.
#include <KelpnetDefs.h>
#include <LoopbackBench.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <knEncoding.h>
#include <knFlatObject.h>
#include <knSockIO.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace loopback_bench;

const int kPass = 64;

// A record of kMessageSize flattened bytes for the identity-frame path.
class Record : public BFlattenable {
 public:
  explicit Record(std::string bytes = "") : fBytes(std::move(bytes)) {}
  bool IsFixedSize() const override { return false; }
  type_code TypeCode() const override { return B_RAW_TYPE; }
  ssize_t FlattenedSize() const override { return ssize_t(fBytes.size()); }
  status_t Flatten(void* buffer, ssize_t) const override {
    memcpy(buffer, fBytes.data(), fBytes.size());
    return B_OK;
  }
  status_t Unflatten(type_code, const void* buffer, ssize_t size) override {
    fBytes.assign(static_cast<const char*>(buffer), size_t(size));
    return B_OK;
  }

 private:
  std::string fBytes;
};

// Runs `receivePass` on its own thread (it returns false when the stream
// ends), and `sendPass` once per iteration, with a one-byte acknowledgement
// after each pass. The first argument of the row says whether the delay is
// off.
void runPasses(benchmark::State& state, const std::function<void(int)>& sendPass,
               const std::function<bool(int)>& receivePass) {
  int sender, receiver;
  if (!MakeLoopbackPair(&sender, &receiver, state.range(0) != 0)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::thread peer([&] {
    char ack = 1;
    while (receivePass(receiver)) {
      if (send(receiver, &ack, 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  for (auto _ : state) {
    sendPass(sender);
    char ack;
    if (recv(sender, &ack, 1, MSG_WAITALL) != 1) {
      state.SkipWithError("receiver stopped");
      break;
    }
  }
  shutdown(sender, SHUT_WR);
  peer.join();
  close(sender);
  close(receiver);
  state.SetItemsProcessed(state.iterations() * kPass);
  state.SetBytesProcessed(state.iterations() * kPass * int64_t(kMessageSize));
}

bool recvAll(int socket, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = recv(socket, buffer + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

void BM_RawSendPerMessage(benchmark::State& state) {
  const std::string bytes = FlatBytes(HundredByteMessage(1));
  runPasses(
      state,
      [&](int socket) {
        for (int i = 0; i < kPass; i++) send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      },
      [&](int socket) {
        char buffer[kMessageSize];
        for (int i = 0; i < kPass; i++)
          if (!recvAll(socket, buffer, sizeof(buffer))) return false;
        return true;
      });
}
BENCHMARK(BM_RawSendPerMessage)->ArgName("nodelay")->DenseRange(0, 1)->UseRealTime();

void BM_RawSendPerPass(benchmark::State& state) {
  std::string bytes;
  for (int i = 0; i < kPass; i++) bytes += FlatBytes(HundredByteMessage(i));
  runPasses(
      state, [&](int socket) { send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); },
      [&](int socket) {
        std::string buffer(bytes.size(), '\0');
        return recvAll(socket, &buffer[0], buffer.size());
      });
}
BENCHMARK(BM_RawSendPerPass)->ArgName("nodelay")->DenseRange(0, 1)->UseRealTime();

void BM_FlatObjectFrames(benchmark::State& state) {
  const Record record(FlatBytes(HundredByteMessage(1)));
  runPasses(
      state,
      [&](int socket) {
        knSockIO out(socket);
        for (int i = 0; i < kPass; i++) SendFlatObject(&out, &record, knFlatObjectSizeLimit);
      },
      [&](int socket) {
        knSockIO in(socket);
        Record received;
        for (int i = 0; i < kPass; i++)
          if (RecvFlatObject(&in, &received, knFlatObjectSizeLimit) != B_OK) return false;
        return true;
      });
}
BENCHMARK(BM_FlatObjectFrames)->ArgName("nodelay")->DenseRange(0, 1)->UseRealTime();

const char* encodingName(int32 encoding) {
  switch (encoding) {
    case KN_ENCODING_NONE:
      return "none";
    case KN_ENCODING_BATCH:
      return "batch";
    case KN_ENCODING_ZLIBLIGHT:
      return "zlib level 1";
    case KN_ENCODING_ZLIBMEDIUM:
      return "zlib level 6";
    case KN_ENCODING_ZLIBHEAVY:
      return "zlib level 9";
    default:
      return "?";
  }
}

// The send thread's pass and the receive thread's loop with an encoding.
void BM_MessagePass(benchmark::State& state) {
  const int32 encoding = int32(state.range(1));
  state.SetLabel(encodingName(encoding));
  std::vector<BMessage> templates;
  for (int i = 0; i < kPass; i++) templates.push_back(HundredByteMessage(i));
  runPasses(
      state,
      [&](int socket) {
        knSockIO out(socket);
        BList pass;
        for (const BMessage& message : templates) pass.AddItem(new BMessage(message));
        BatchEncodeMessages(pass, encoding);
        for (int32 i = 0; i < pass.CountItems(); i++) {
          BMessage* message = static_cast<BMessage*>(pass.ItemAt(i));
          message->Flatten(&out);
          delete message;
        }
      },
      [&](int socket) {
        knSockIO in(socket);
        int received = 0;
        while (received < kPass) {
          BMessage message;
          if (message.Unflatten(&in) != B_OK) return false;
          BList unpacked;
          if (!BatchDecodeMessage(&message, unpacked)) {
            received++;
            continue;
          }
          for (int32 i = 0; i < unpacked.CountItems(); i++)
            delete static_cast<BMessage*>(unpacked.ItemAt(i));
          received += unpacked.CountItems();
        }
        return true;
      });
}
BENCHMARK(BM_MessagePass)
    ->ArgNames({"nodelay", "encoding"})
    ->ArgsProduct({{0, 1},
                   {KN_ENCODING_NONE, KN_ENCODING_BATCH, KN_ENCODING_ZLIBLIGHT,
                    KN_ENCODING_ZLIBMEDIUM, KN_ENCODING_ZLIBHEAVY}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
