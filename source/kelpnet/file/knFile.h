// A file with its attributes carried as a message ("knData", "knAttrs"), and
// the way back to disk. The caller owns the messages; nothing is kept between
// calls, so any thread may call these at once. Failures return false; attribute
// and directory troubles also print one line on standard output.
#ifndef _KN_FILE_H
#define _KN_FILE_H

#include <SupportDefs.h>

class BDirectory;
class BMessage;

// Adds the contents of the file at `path` to `message` as "knData" (one
// value of B_ANY_TYPE, absent for an empty file) and its attributes as the
// message "knAttrs" (one field per attribute: its name, its type, its bytes).
// Memory: the contents are read straight into the message, so they take
// about the file's size once.
bool knFileToMessage(const char* path, BMessage* message);

// Writes such a message to `path` with the given modification time, making
// the missing directories first. The file is built under a temporary name
// beside `path` and renamed over it only when contents, attributes and time
// are all in place, so a process that has the old file open or mapped keeps
// seeing the old bytes, and no reader ever sees half a file. On failure the
// temporary file is removed and whatever was at `path` stays as it was.
// Attributes are dropped, not failed, where the file system keeps none.
// `path` is used as given; one of B_PATH_NAME_LENGTH or more bytes, or with a
// component of B_FILE_NAME_LENGTH or more, fails before anything is touched.
bool knMessageToFile(const char* path, const BMessage* message, int32 modificationTime);

// Whether any component of `path` is "..".
bool knHasParentComponent(const char* path);
// Whether `name` stays below the directory it is taken in: not empty, not
// absolute, and without a ".." component.
bool knNameStaysBelow(const char* name);

// The same as knFileToMessage and knMessageToFile for the file `name` below
// the directory `root` ("" is the working directory), reached from the root
// one directory at a time without leaving it: a name that does not stay below
// fails, and so does a symbolic link on the way. Reading also refuses a link
// (or anything but a plain file) at the name itself; writing replaces one
// there, never writes through it, and makes the missing directories, the
// root's included.
bool knFileToMessageBelow(const char* root, const char* name, BMessage* message);
bool knMessageToFileBelow(const char* root, const char* name, const BMessage* message,
                          int32 modificationTime);
// Removes what is at `name` below `root` (a link itself, not what it names),
// reached the same way; false when nothing was removed.
bool knRemoveFileBelow(const char* root, const char* name);

// Makes sure that every directory named before the last '/' of the relative
// `path` exists below `directory`, creating the missing ones; the last
// component is never created. Existing entries must be directories or links
// to them. `path` is cut while it is worked on and restored before returning.
bool knCarvePath(BDirectory& directory, char* path);

#endif  // _KN_FILE_H
