#include "knSockIO.h"

#include <cerrno>

#include "knSocket.h"

namespace {

// How long one wait of a plain stream lasts before it looks again.
const int kPlainWait = 3600;

}  // namespace

knSockIO::knSockIO(int socket)
    : socket(socket),
      watchWord(nullptr),
      watchValue(0),
      pollSeconds(0),
      lastError(0),
      peerClosed(false) {}

knSockIO::knSockIO(int socket, int* watchWord, int watchValue, int pollSeconds)
    : socket(socket),
      watchWord(watchWord),
      watchValue(watchValue),
      pollSeconds(pollSeconds),
      lastError(0),
      peerClosed(false) {}

knSockIO::~knSockIO() {}

// The word's owner changes it under its own lock on another thread; a relaxed
// atomic load keeps this unlocked read well defined, and a stale value only
// delays the stop by one poll.
bool knSockIO::watchedWordChanged() const {
  return __atomic_load_n(watchWord, __ATOMIC_RELAXED) != watchValue;
}

ssize_t knSockIO::Read(void* buffer, size_t size) {
  if (size == 0) return 0;
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    if (watchWord != nullptr) {
      int ready = knSocketWaitReadable(socket, pollSeconds);
      if (watchedWordChanged()) return ssize_t(done);
      if (ready < 0) {
        lastError = errno;
        return -1;
      }
      if (ready == 0) continue;
    }
    ssize_t got = knSocketRecv(socket, bytes + done, size - done);
    if (got < 0) {
      lastError = errno;
      return -1;
    }
    if (got == 0) {
      peerClosed = true;
      return done > 0 ? ssize_t(done) : -1;
    }
    done += size_t(got);
  }
  return ssize_t(done);
}

ssize_t knSockIO::Write(const void* buffer, size_t size) {
  size_t taken;
  return Write(buffer, size, &taken);
}

ssize_t knSockIO::Write(const void* buffer, size_t size, size_t* taken) {
  const char* bytes = static_cast<const char*>(buffer);
  size_t& done = *taken;
  done = 0;
  while (done < size) {
    ssize_t sent = knSocketSend(socket, bytes + done, size - done);
    if (sent < 0) {
      lastError = errno;
      return -1;
    }
    if (sent == 0) return done > 0 ? ssize_t(done) : -1;
    done += size_t(sent);
  }
  return ssize_t(done);
}

ssize_t knSockIO::WriteVector(iovec* pieces, int count, size_t* taken) {
  size_t& done = *taken;
  done = 0;
  while (count > 0 && pieces[0].iov_len == 0) {
    pieces++;
    count--;
  }
  while (count > 0) {
    ssize_t sent = knSocketSendVector(socket, pieces, count);
    if (sent < 0) {
      lastError = errno;
      return -1;
    }
    if (sent == 0) return done > 0 ? ssize_t(done) : -1;
    done += size_t(sent);
    size_t left = size_t(sent);
    while (count > 0 && left >= pieces[0].iov_len) {
      left -= pieces[0].iov_len;
      pieces++;
      count--;
    }
    if (count > 0) {
      pieces[0].iov_base = static_cast<char*>(pieces[0].iov_base) + left;
      pieces[0].iov_len -= left;
    }
  }
  return ssize_t(done);
}

ssize_t knSockIO::ReadSome(void* buffer, size_t size) {
  if (size == 0) return 0;
  for (;;) {
    if (watchWord != nullptr && watchedWordChanged()) return 0;
    // A watching stream looks first: under load the bytes are there already,
    // and one call takes them.
    const ssize_t got = watchWord != nullptr ? knSocketRecvNow(socket, buffer, size)
                                             : knSocketRecv(socket, buffer, size);
    if (got > 0) return got;
    if (got == 0) {
      peerClosed = true;
      return -1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError = errno;
      return -1;
    }
    // A plain stream waits as long as it takes, a watching one a poll at a
    // time.
    const int ready = knSocketWaitReadable(socket, watchWord != nullptr ? pollSeconds : kPlainWait);
    if (ready < 0) {
      lastError = errno;
      return -1;
    }
  }
}

int knSockIO::LastError() const { return lastError; }

bool knSockIO::PeerClosed() const { return peerClosed; }
