// The kits' wrappers of blocking system calls: each retries a call that a
// signal interrupted, so no caller handles EINTR itself. Internal to the
// kits; safe from any thread.
#ifndef KN_SYSCALL_H
#define KN_SYSCALL_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// Runs `call` again while it fails with EINTR; returns its last result (and
// leaves errno as that call set it).
template <class Call>
auto knRetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Reads until `size` bytes arrived or the end of the file. Returns the count
// read (less than `size` only at the end), or -1 with errno set.
ssize_t knReadFully(int fd, void* buffer, size_t size);

// Writes all `size` bytes. Returns `size`, or -1 with errno set. A reader
// that has gone gives EPIPE without raising SIGPIPE in the process.
ssize_t knWriteFully(int fd, const void* buffer, size_t size);

#endif  // KN_SYSCALL_H
