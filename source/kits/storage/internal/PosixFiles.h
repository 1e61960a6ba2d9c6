// The storage kit's only door to the system: each call retries when a signal
// interrupts it and turns errno into a status code. Internal to the kit.
// A result below zero is always a status code (B_ENTRY_NOT_FOUND, ...).
#ifndef _STORAGE_POSIX_FILES_H
#define _STORAGE_POSIX_FILES_H

#include <SupportDefs.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace posix_files {

// A descriptor, or a status. O_CLOEXEC is always added.
int openAt(int dirFd, const char* path, int flags, mode_t mode);
void closeFd(int fd);  // never retried: the descriptor is gone either way
status_t setDescriptorBlocking(int fd);

// path null: the open descriptor dirFd itself.
status_t statAt(int dirFd, const char* path, struct stat* st, int flags);

// Loop until size bytes moved or (read) the end of the file, at position or
// at the descriptor's own position.
constexpr off_t kCurrentPosition = -1;
ssize_t readFully(int fd, void* buffer, size_t size, off_t position);
ssize_t writeFully(int fd, const void* buffer, size_t size, off_t position);
off_t seek(int fd, off_t offset, int whence);
status_t truncate(int fd, off_t size);

// Sets the modification time to whole seconds, leaving the access time; with
// path null, of the descriptor dirFd.
status_t setModificationTime(int dirFd, const char* path, time_t mtime, int flags);
// With path null, of the descriptor dirFd. A final link is followed.
status_t changeMode(int dirFd, const char* path, mode_t mode);

status_t makeDirectoryAt(int dirFd, const char* path, mode_t mode);
status_t unlinkAt(int dirFd, const char* path, int flags);
// Without replace an existing newPath gives B_FILE_EXISTS.
status_t rename(const char* oldPath, const char* newPath, bool replace);
status_t readLink(const char* path, std::string* target);
status_t realPath(const char* path, std::string* resolved);

// Extended attributes by their full system names. The list holds each name
// followed by a zero byte.
status_t getXattr(int fd, const char* name, std::string* value);
status_t setXattr(int fd, const char* name, const void* value, size_t size);
status_t listXattrs(int fd, std::string* names);
status_t removeXattr(int fd, const char* name);

// A listing of dirFd with a position of its own.
status_t openDirStream(int dirFd, DIR** stream);
// The next name other than "." and "..", or B_ENTRY_NOT_FOUND at the end.
status_t readDirName(DIR* stream, const char** name);
void rewindDirStream(DIR* stream);
void closeDirStream(DIR* stream);

}  // namespace posix_files

#endif  // _STORAGE_POSIX_FILES_H
