/*
 * Wraps file, attribute and directory system calls so that callers see status codes instead of
 * errno. Most functions pass one call through knRetryOnEintr and its result to check or lastError;
 * these read errno, so nothing may run between the failing call and them. Some functions take a
 * null path to mean the descriptor itself. The attribute readers share readVariable. A directory
 * walk starts with openDirStream, repeats readDirName and ends with closeDirStream.
 */
#include "PosixFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kernel/internal/knSyscall.h"

namespace posix_files {
namespace {

status_t lastError() { return b_status_from_errno(errno); }

status_t check(int result) { return result == 0 ? B_OK : lastError(); }

// Values and lists can change size between asking and reading; give up
// after a few rounds rather than chase a file that keeps changing.
constexpr int kSizeRounds = 4;

// Calls query twice per round: with size zero it only reports the length needed, then it fills a
// buffer of that length. A value of 5 bytes that grows to 9 between the two calls fails with
// ERANGE, and the next round measures again.
template <typename Query>
status_t readVariable(Query query, std::string* out) {
  for (int round = 0; round < kSizeRounds; ++round) {
    ssize_t size = knRetryOnEintr([&] { return query(nullptr, size_t{0}); });
    if (size < 0) return lastError();
    out->resize(static_cast<size_t>(size));
    // Must stop here: a second query with size zero would again only ask for the length.
    if (size == 0) return B_OK;
    ssize_t got = knRetryOnEintr([&] { return query(&(*out)[0], out->size()); });
    if (got >= 0) {
      // The value may have shrunk since it was measured, so the string is cut to what arrived.
      out->resize(static_cast<size_t>(got));
      return B_OK;
    }
    if (errno != ERANGE) return lastError();
  }
  return B_BUSY;
}

}  // namespace

int openAt(int dirFd, const char* path, int flags, mode_t mode) {
  int fd = knRetryOnEintr([&] { return ::openat(dirFd, path, flags | O_CLOEXEC, mode); });
  return fd >= 0 ? fd : lastError();
}

void closeFd(int fd) { ::close(fd); }

// Reads the flags first so that clearing O_NONBLOCK keeps the others, such as O_APPEND.
status_t setDescriptorBlocking(int fd) {
  int flags = knRetryOnEintr([&] { return ::fcntl(fd, F_GETFL); });
  if (flags < 0) return lastError();
  return check(knRetryOnEintr([&] { return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }));
}

status_t statAt(int dirFd, const char* path, struct stat* st, int flags) {
  if (path == nullptr) return check(knRetryOnEintr([&] { return ::fstat(dirFd, st); }));
  return check(knRetryOnEintr([&] { return ::fstatat(dirFd, path, st, flags); }));
}

// A short read continues where it stopped: with size 10 at position 100, a first read of 4 bytes
// is followed by one for 6 bytes at 104. An error after some progress returns the error alone, not
// the count.
ssize_t readFully(int fd, void* buffer, size_t size, off_t position) {
  if (size > SSIZE_MAX) return B_BAD_VALUE;
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t got = knRetryOnEintr([&] {
      return position == kCurrentPosition
                 ? ::read(fd, bytes + done, size - done)
                 : ::pread(fd, bytes + done, size - done, position + off_t(done));
    });
    if (got < 0) return lastError();
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

ssize_t writeFully(int fd, const void* buffer, size_t size, off_t position) {
  if (size > SSIZE_MAX) return B_BAD_VALUE;
  const char* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t put = knRetryOnEintr([&] {
      return position == kCurrentPosition
                 ? ::write(fd, bytes + done, size - done)
                 : ::pwrite(fd, bytes + done, size - done, position + off_t(done));
    });
    if (put < 0) return lastError();
    if (put == 0) return B_IO_ERROR;  // no progress and no reason: do not spin
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

off_t seek(int fd, off_t offset, int whence) {
  off_t result = ::lseek(fd, offset, whence);
  return result >= 0 ? result : lastError();
}

status_t truncate(int fd, off_t size) {
  return check(knRetryOnEintr([&] { return ::ftruncate(fd, size); }));
}

status_t setModificationTime(int dirFd, const char* path, time_t mtime, int flags) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time alone and makes its tv_sec irrelevant.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = mtime;
  times[1].tv_nsec = 0;
  if (path == nullptr) return check(knRetryOnEintr([&] { return ::futimens(dirFd, times); }));
  return check(knRetryOnEintr([&] { return ::utimensat(dirFd, path, times, flags); }));
}

status_t changeMode(int dirFd, const char* path, mode_t mode) {
  if (path == nullptr) return check(knRetryOnEintr([&] { return ::fchmod(dirFd, mode); }));
  return check(knRetryOnEintr([&] { return ::fchmodat(dirFd, path, mode, 0); }));
}

status_t makeDirectoryAt(int dirFd, const char* path, mode_t mode) {
  return check(knRetryOnEintr([&] { return ::mkdirat(dirFd, path, mode); }));
}

status_t unlinkAt(int dirFd, const char* path, int flags) {
  return check(knRetryOnEintr([&] { return ::unlinkat(dirFd, path, flags); }));
}

status_t rename(const char* oldPath, const char* newPath, bool replace) {
  if (replace) return check(knRetryOnEintr([&] { return ::rename(oldPath, newPath); }));
  // The kernel tests and renames in one step here, so no file can appear at newPath in between.
  int result = knRetryOnEintr(
      [&] { return ::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE); });
  if (result == 0) return B_OK;
  if (errno != EINVAL) return lastError();
  // The file system may not know RENAME_NOREPLACE: check, then rename. If
  // EINVAL had another cause, the plain rename reports it again.
  struct stat st;
  // Without following links, even a link whose target is missing counts as an existing newPath.
  if (statAt(AT_FDCWD, newPath, &st, AT_SYMLINK_NOFOLLOW) == B_OK) return B_FILE_EXISTS;
  return check(knRetryOnEintr([&] { return ::rename(oldPath, newPath); }));
}

status_t readLink(const char* path, std::string* target) {
  // A link's text is bounded by PATH_MAX; one extra byte shows truncation.
  char buffer[PATH_MAX + 1];
  ssize_t length = knRetryOnEintr([&] { return ::readlink(path, buffer, sizeof(buffer)); });
  if (length < 0) return lastError();
  if (static_cast<size_t>(length) >= sizeof(buffer)) return B_NAME_TOO_LONG;
  // readlink adds no terminating zero, so the length decides where the text ends.
  target->assign(buffer, static_cast<size_t>(length));
  return B_OK;
}

status_t realPath(const char* path, std::string* resolved) {
  char* result = ::realpath(path, nullptr);
  if (result == nullptr) return lastError();
  resolved->assign(result);
  std::free(result);
  return B_OK;
}

status_t getXattr(int fd, const char* name, std::string* value) {
  return readVariable(
      [&](char* buffer, size_t size) { return ::fgetxattr(fd, name, buffer, size); }, value);
}

status_t setXattr(int fd, const char* name, const void* value, size_t size) {
  return check(knRetryOnEintr([&] { return ::fsetxattr(fd, name, value, size, 0); }));
}

status_t listXattrs(int fd, std::string* names) {
  return readVariable([&](char* buffer, size_t size) { return ::flistxattr(fd, buffer, size); },
                      names);
}

status_t removeXattr(int fd, const char* name) {
  return check(knRetryOnEintr([&] { return ::fremovexattr(fd, name); }));
}

status_t openDirStream(int dirFd, DIR** stream) {
  // A descriptor of its own, so the walk has its own position.
  int fd = openAt(dirFd, ".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return fd;
  // On success the stream owns fd and closeDirStream closes it too; on failure fd must still be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before closeFd, which may change errno.
    status_t error = lastError();
    closeFd(fd);
    return error;
  }
  *stream = dir;
  return B_OK;
}

// The name points into the stream's own storage and lasts only until the next read or the close;
// copy it to keep it.
status_t readDirName(DIR* stream, const char** name) {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) return errno == 0 ? B_ENTRY_NOT_FOUND : lastError();
    const char* found = entry->d_name;
    if (std::strcmp(found, ".") == 0 || std::strcmp(found, "..") == 0) continue;
    *name = found;
    return B_OK;
  }
}

void rewindDirStream(DIR* stream) { ::rewinddir(stream); }

void closeDirStream(DIR* stream) { ::closedir(stream); }

}  // namespace posix_files
