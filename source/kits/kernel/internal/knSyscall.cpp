#include "knSyscall.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

ssize_t knReadFully(int fd, void* buffer, size_t size) {
  char* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t got = knRetryOnEintr([&] { return read(fd, at + done, size - done); });
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

namespace {

// Keeps SIGPIPE blocked in the calling thread for the life of the object, and
// swallows a SIGPIPE that a write raised meanwhile (the signal a failed pipe
// write raises goes to the writing thread, so nothing else can see it).
class knSigpipeBlock {
 public:
  knSigpipeBlock() {
    sigemptyset(&fPipe);
    sigaddset(&fPipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    fWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &fPipe, &fOld);
  }
  ~knSigpipeBlock() {
    const int savedErrno = errno;
    if (fRaised && !fWasPending) {
      const timespec zero = {0, 0};
      knRetryOnEintr([&] { return sigtimedwait(&fPipe, nullptr, &zero); });
    }
    pthread_sigmask(SIG_SETMASK, &fOld, nullptr);
    errno = savedErrno;
  }
  void NoteEpipe() { fRaised = true; }

 private:
  sigset_t fPipe;
  sigset_t fOld;
  bool fWasPending = false;
  bool fRaised = false;
};

}  // namespace

ssize_t knWriteFully(int fd, const void* buffer, size_t size) {
  knSigpipeBlock block;
  const char* at = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t put = knRetryOnEintr([&] { return write(fd, at + done, size - done); });
    if (put < 0) {
      if (errno == EPIPE) block.NoteEpipe();
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(done);
}
