// Helpers for the connection tests: a looper that collects what connections
// deliver, a raw peer on plain sockets that speaks the identity exchange and
// writes exact bytes, a counter of the process's descriptors, and
// a capture of standard output. Test threads only; a sink takes posts from
// any thread.
#ifndef _CONNECTION_TEST_SUPPORT_H
#define _CONNECTION_TEST_SUPPORT_H

#include <KNNodeSpec.h>
#include <List.h>
#include <Message.h>
#include <Messenger.h>
#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadCensus.h"
#include "Waiting.h"

class knConnection;

using testsupport::Eventually;
using testsupport::ThreadCensus;

// Generous bound on every wait of a test, so that a fault fails the test
// instead of hanging the suite.
const int kHangSeconds = int(testsupport::kHangGuard.count());

// Collects every message its looper receives, in arrival order.
class MessageSink {
 public:
  MessageSink();
  // Quits the looper and waits for its thread.
  ~MessageSink();
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  BMessenger Messenger() const { return fMessenger; }
  // Waits until at least `count` messages with code `what` (any code: 0)
  // have come; false when `seconds` passed first.
  bool WaitFor(uint32 what, size_t count = 1, int seconds = kHangSeconds);
  size_t Count(uint32 what) const;
  std::vector<BMessage> Of(uint32 what) const;
  std::vector<BMessage> All() const;
  // Forgets (and frees) what came so far.
  void Clear();

  struct State {
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<BMessage> messages;
  };

 private:
  std::shared_ptr<State> fState;
  class Looper;
  Looper* fLooper;
  BMessenger fMessenger;
};

// A listening socket on 127.0.0.1 at a port the system picks.
class TestListener {
 public:
  TestListener();
  ~TestListener();
  uint16 Port() const { return fPort; }
  int Socket() const { return fSocket; }
  // The next connection (reads on it time out after kHangSeconds), or -1.
  int Accept(int seconds = kHangSeconds);
  // Wakes an Accept waiting on another thread; the socket stays open.
  void Shutdown();
  void Close();

 private:
  int fSocket = -1;
  uint16 fPort = 0;
};

// A connection to 127.0.0.1:port (reads time out after kHangSeconds), or -1.
int ConnectTo(uint16 port);
// Whether this process has a socket listening at `port`. Looked up rather
// than probed: a probe connection could be taken by another process's
// listener that happens to have the port now.
bool ThisProcessListensAt(uint16 port);
void CloseSocket(int socket);

// The identity exchange and the message stream, seen from a raw peer.
bool ReadIdentity(int socket, KNNodeSpec* identity);
bool SendIdentity(int socket, const KNNodeSpec& identity);
bool SendReplySpec(int socket);
bool ReadReplySpec(int socket);
bool ReadMessage(int socket, BMessage* message);
bool WriteMessage(int socket, const BMessage& message);
bool WriteBytes(int socket, const std::string& bytes);
// True when the peer has closed: the next read gives the end of the stream.
bool ReadsEndOfStream(int socket);

// Flattened bytes: two messages are the same when these are.
std::string FlatBytes(const BMessage& message);
// A user message 'TEST' with "index" = `index` and `padding` bytes of data.
BMessage TestMessage(int32 index, size_t padding = 0);

// A spec for 127.0.0.1:port, with a "password" in its spec message if given.
KNNodeSpec LocalSpec(uint16 port, const char* password = nullptr);

// The host name of 127.0.0.1, as a listener looks it up for an identity.
std::string NameOfLoopback();

// The process's open descriptors, from /proc/self.
size_t CountDescriptors();
// Waits until a thread whose system name is `name` sleeps (blocked in a
// call); false when none did within `seconds`.
bool WaitForSleepingThread(const std::string& name, int seconds = kHangSeconds);

// A knConnection over one end of a loopback connection (the raw variant);
// the other end is the test's raw peer. The looper runs; its threads start
// unless asked not to.
class RawConnection {
 public:
  RawConnection(const BMessenger& target, int32 id, int32 encoding, bool start = true);
  // Quits the looper when Quit was not called.
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  knConnection* Looper() const { return fLooper; }
  int Peer() const { return fPeer; }
  // Closes the test's end (unread bytes make that a reset).
  void ClosePeer();
  // Sends through the looper, as any poster would.
  status_t Post(const BMessage& message);
  bool Start();
  void Quit();
  // Quits the looper, the way a node ends a child whose far end has gone:
  // the messages that never reached the peer (the caller deletes them), and
  // why it closed ("" while it is open).
  std::string QuitAndCollect(BList& undelivered);

 private:
  knConnection* fLooper = nullptr;
  int fPeer = -1;
  bool fQuit = false;
};

// Standard output of one stretch of a test.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // What was printed so far; the capture goes on.
  std::string Peek();
  // Waits until what was printed holds `text`; false when it did not in
  // time.
  bool WaitFor(const std::string& text);
  std::string Finish();

 private:
  int fSaved = -1;
  int fFile = -1;
};

#endif  // _CONNECTION_TEST_SUPPORT_H
