// knSockIO: a connected socket seen as a byte stream, so that flattened
// messages can be written to and read from it directly. It does not own the
// socket. One thread uses one stream at a time; a connection's send and
// receive threads each make their own over the same socket.
#ifndef _KN_SOCK_IO_H
#define _KN_SOCK_IO_H

#include <DataIO.h>
#include <sys/uio.h>

class knSockIO : public BDataIO {
 public:
  // A plain stream: reads block until the bytes arrive or the peer closes.
  explicit knSockIO(int socket);
  // A watching stream: reads wait at most `pollSeconds` at a time and give up
  // as soon as *watchWord differs from `watchValue`. The word belongs to the
  // caller, stays valid while the stream lives and is read without a lock.
  knSockIO(int socket, int* watchWord, int watchValue, int pollSeconds);
  ~knSockIO() override;

  // Fills the buffer unless the stream ends: the count read, short when the
  // peer closed after sending part of it (or a watching read gave up; 0 when
  // it gave up before any byte came), -1 when the peer closed before any byte
  // or the socket failed (even after part of the buffer came). 0 bytes asked:
  // 0, with no call on the socket.
  ssize_t Read(void* buffer, size_t size) override;
  // Writes all of the buffer in one send, repeated only for what a partial
  // send left: `size`, or -1 when the socket failed (even after part of the
  // buffer went). 0 bytes: 0, with no call on the socket.
  ssize_t Write(const void* buffer, size_t size) override;
  // As Write, and *taken tells how many bytes the socket took, also when it
  // failed part of the way.
  ssize_t Write(const void* buffer, size_t size, size_t* taken);

  // Writes the `count` pieces in order, with as few gathering sends as the
  // socket allows: the bytes of all of them, or -1 when the socket failed.
  // *taken tells how many bytes the socket took, also on failure. The pieces
  // array is the stream's scratch while it runs (its entries are advanced).
  ssize_t WriteVector(iovec* pieces, int count, size_t* taken);

  // Reads what has come, at least one byte and at most `size`, without
  // waiting when something is there already: the count; 0 when a watching
  // stream gave up (the watched word changed, also tested when data is
  // waiting); -1 when the peer closed or the socket failed.
  ssize_t ReadSome(void* buffer, size_t size);

  // Why the last Read or Write came up short: the system's error number, or
  // 0 when it did not fail (a peer that closed is not a failure).
  int LastError() const;
  // Whether a Read met the end of the stream: the peer closed.
  bool PeerClosed() const;

 private:
  bool watchedWordChanged() const;

  // Constant after construction.
  const int socket;
  int* const watchWord;
  const int watchValue;
  const int pollSeconds;

  // The user's thread's.
  int lastError;
  bool peerClosed;
};

#endif  // _KN_SOCK_IO_H
