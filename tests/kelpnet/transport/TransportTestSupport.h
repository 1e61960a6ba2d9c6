// Helpers for the transport tests: a connected loopback socket pair, a raw
// peer that writes exact bytes, in-memory streams that misbehave on purpose,
// a small flattenable record and message builders. Test threads only.
#ifndef _TRANSPORT_TEST_SUPPORT_H
#define _TRANSPORT_TEST_SUPPORT_H

#include <DataIO.h>
#include <Flattenable.h>
#include <List.h>
#include <Message.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Two ends of one TCP connection over 127.0.0.1; closes what is still open.
class LoopbackPair {
 public:
  LoopbackPair();
  ~LoopbackPair();
  int Near() const { return fNear; }
  int Far() const { return fFar; }
  void CloseNear();
  void CloseFar();

 private:
  int fNear = -1;
  int fFar = -1;
};

// Shuts a socket down when the guarded stretch of a test outlives the hang
// guard, so that a read which would wait forever returns (and the test fails
// on what it got) instead of hanging the suite.
class HangGuard {
 public:
  explicit HangGuard(int socket);
  ~HangGuard();
  // Stops the guard; true when it had to shut the socket down.
  bool Fired();

 private:
  std::mutex fLock;
  std::condition_variable fDone;
  bool fFinished = false;
  bool fFired = false;
  std::thread fThread;
};

// The raw peer: exact bytes onto a socket, and everything until it closes.
void RawWrite(int socket, const std::string& bytes);
std::string RawReadToEnd(int socket);
// The bytes that can be read right now without waiting.
std::string RawReadAvailable(int socket);

std::string BigEndian32(uint32 value);

// Standard output of one stretch of a test.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Finish();

 private:
  bool fActive = true;
};

// A record whose flattened form is its bytes, under the type code 'TREC'.
// It can be told to report a size of its own or to fail to flatten, and it
// refuses any other type code with B_BAD_TYPE.
class TestRecord : public BFlattenable {
 public:
  static const type_code kType;
  explicit TestRecord(std::string bytes = "") : bytes(std::move(bytes)) {}

  bool IsFixedSize() const override { return false; }
  type_code TypeCode() const override { return kType; }
  ssize_t FlattenedSize() const override;
  status_t Flatten(void* buffer, ssize_t size) const override;
  status_t Unflatten(type_code code, const void* buffer, ssize_t size) override;

  std::string bytes;
  ssize_t reportedSize = -1;  // -1: the size of `bytes`
  status_t flattenError = B_OK;
  int unflattenCalls = 0;
};

// Serves `input` at most `chunk` bytes per Read, then reports the end (0).
// Writes go to `written`, one entry per call, until `writeBudget` bytes have
// been taken; past it a Write takes nothing and fails.
class ScriptedStream : public BDataIO {
 public:
  explicit ScriptedStream(std::string input = "", size_t chunk = SIZE_MAX)
      : input(std::move(input)), chunk(chunk) {}
  ssize_t Read(void* buffer, size_t size) override;
  ssize_t Write(const void* buffer, size_t size) override;

  std::string input;
  size_t chunk;
  size_t readPosition = 0;
  std::vector<std::string> written;
  size_t writeBudget = SIZE_MAX;
};

// Flattened bytes: two messages are the same when these are.
std::string FlatBytes(const BMessage& message);

// A user message with an id, some fields, and `payload` bytes of data that
// compress well (`compressible`) or not at all.
BMessage* MakeTestMessage(int32 id, size_t payload, bool compressible);

// Deletes the messages a list holds when the test ends.
class OwnedMessages {
 public:
  ~OwnedMessages() { Clear(); }
  BList& List() { return fList; }
  void Clear();
  BMessage* At(int32 index) const { return static_cast<BMessage*>(fList.ItemAt(index)); }
  int32 Count() const { return fList.CountItems(); }

 private:
  BList fList;
};

#endif  // _TRANSPORT_TEST_SUPPORT_H
