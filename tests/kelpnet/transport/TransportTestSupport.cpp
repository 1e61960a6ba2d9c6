/*
 * Builds the two ends of a real TCP connection, a timed watcher that unblocks a stuck socket call,
 * raw byte transfer past the code under test, and in-memory objects with scripted sizes and
 * failures. The watcher works beside the test on its own thread, and stopping it joins that thread
 * before its result is read. Message builders give the same bytes for the same arguments, so tests
 * can compare flattened messages as strings.
 */
#include "TransportTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Waiting.h"

// The address keeps port 0, so the system picks a free port and getsockname reads it back for
// connect. On failure the ends not yet opened stay -1.
LoopbackPair::LoopbackPair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback listener: " << strerror(errno);
    if (listener >= 0) close(listener);
    return;
  }
  fNear = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect and then accept, because the listener's backlog completes the
  // connection before accept is called.
  if (fNear < 0 || connect(fNear, reinterpret_cast<sockaddr*>(&address), length) != 0)
    ADD_FAILURE() << "no loopback connection: " << strerror(errno);
  else
    fFar = accept(listener, nullptr, nullptr);
  if (fFar < 0) ADD_FAILURE() << "no accepted connection: " << strerror(errno);
  close(listener);
}

LoopbackPair::~LoopbackPair() {
  CloseNear();
  CloseFar();
}

void LoopbackPair::CloseNear() {
  if (fNear >= 0) close(fNear);
  // With -1 stored, a second close, such as the destructor's, does nothing and cannot hit a reused
  // descriptor number.
  fNear = -1;
}

void LoopbackPair::CloseFar() {
  if (fFar >= 0) close(fFar);
  fFar = -1;
}

HangGuard::HangGuard(int socket) {
  fThread = std::thread([this, socket] {
    std::unique_lock<std::mutex> hold(fLock);
    // The predicate covers a finish flagged before this wait begins, as well as spurious wakeups.
    if (!fDone.wait_for(hold, testsupport::kHangGuard, [this] { return fFinished; })) {
      fFired = true;
      // Shutdown wakes a blocked call but leaves the descriptor open for its owner to close.
      shutdown(socket, SHUT_RDWR);
    }
  });
}

HangGuard::~HangGuard() { Fired(); }

bool HangGuard::Fired() {
  {
    std::lock_guard<std::mutex> hold(fLock);
    fFinished = true;
  }
  fDone.notify_all();
  // The join makes it valid to read fFired without the lock, and joinable() lets the destructor
  // call this again after a test has.
  if (fThread.joinable()) fThread.join();
  return fFired;
}

void RawWrite(int socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    ASSERT_GT(sent, 0) << strerror(errno);
    done += size_t(sent);
  }
}

std::string RawReadToEnd(int socket) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(buffer, size_t(got));
  }
}

std::string RawReadAvailable(int socket) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // An empty queue, a closed peer and an error all end the loop alike.
    if (got <= 0) return bytes;
    bytes.append(buffer, size_t(got));
  }
}

std::string BigEndian32(uint32 value) {
  std::string bytes(4, '\0');
  // Highest byte first: 0x01020304 gives 01 02 03 04.
  for (int i = 0; i < 4; i++) bytes[i] = char(value >> (24 - 8 * i));
  return bytes;
}

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
  if (fActive) Finish();
}

std::string StdoutCapture::Finish() {
  fflush(stdout);
  // Cleared so that the destructor does not end the same capture twice.
  fActive = false;
  return testing::internal::GetCapturedStdout();
}

const type_code TestRecord::kType = B_MAKE_TYPE_CODE('T', 'R', 'E', 'C');

ssize_t TestRecord::FlattenedSize() const {
  return reportedSize >= 0 ? reportedSize : ssize_t(bytes.size());
}

status_t TestRecord::Flatten(void* buffer, ssize_t size) const {
  if (flattenError != B_OK) return flattenError;
  // Checked against the real length, so a reportedSize that is too small makes a caller's buffer
  // fail here.
  if (size < ssize_t(bytes.size())) return B_BAD_VALUE;
  memcpy(buffer, bytes.data(), bytes.size());
  return B_OK;
}

status_t TestRecord::Unflatten(type_code code, const void* buffer, ssize_t size) {
  unflattenCalls++;
  if (code != kType) return B_BAD_TYPE;
  bytes.assign(static_cast<const char*>(buffer), size_t(size));
  return B_OK;
}

ssize_t ScriptedStream::Read(void* buffer, size_t size) {
  size_t left = input.size() - readPosition;
  size_t count = std::min(std::min(size, chunk), left);
  memcpy(buffer, input.data() + readPosition, count);
  readPosition += count;
  return ssize_t(count);
}

ssize_t ScriptedStream::Write(const void* buffer, size_t size) {
  // With a budget of 10, two writes of 8 take 8 and then 2, and a third returns -1.
  size_t taken = std::min(size, writeBudget);
  if (taken == 0 && size > 0) return -1;
  written.emplace_back(static_cast<const char*>(buffer), taken);
  writeBudget -= taken;
  return ssize_t(taken);
}

std::string FlatBytes(const BMessage& message) {
  ssize_t size = message.FlattenedSize();
  if (size <= 0) return std::string();
  std::string bytes(size_t(size), '\0');
  if (message.Flatten(&bytes[0], size) != B_OK) return std::string();
  return bytes;
}

BMessage* MakeTestMessage(int32 id, size_t payload, bool compressible) {
  BMessage* message = new BMessage(B_MAKE_TYPE_CODE('T', 's', 't', 'M'));
  message->AddInt32("id", id);
  message->AddString("name", ("message " + std::to_string(id)).c_str());
  std::string data(payload, '\0');
  uint32 state = 2463534242u + uint32(id);
  for (size_t i = 0; i < payload; i++) {
    if (compressible) {
      // Runs of 64 equal letters: id 3 starts with 64 times 'd', then 64 times 'a'.
      data[i] = char('a' + (i / 64 + size_t(id)) % 4);
    } else {
      // A xorshift generator seeded from the id, so the noise repeats from run to run.
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      data[i] = char(state);
    }
  }
  if (payload > 0) message->AddData("payload", B_RAW_TYPE, data.data(), ssize_t(payload));
  return message;
}

void OwnedMessages::Clear() {
  // Null entries, used as stop markers, are harmless to delete.
  for (int32 i = 0; i < fList.CountItems(); i++) delete At(i);
  fList.MakeEmpty();
}
