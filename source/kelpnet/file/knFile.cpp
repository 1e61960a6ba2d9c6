#include "knFile.h"

#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A message holds at most 256 MiB (Message.h), so a larger file is refused
// before it is read rather than after.
constexpr off_t kLargestContents = off_t(256) << 20;

// Kept whole on one line so that the text can be found as it is printed.
// clang-format off
constexpr char kMultivaluedWarning[] = "knMessageToFile:  WARNING:  Count wasn't 1, do we have multivalued file attributes now???\n";
// clang-format on

// The file's bytes are read straight into the message.
bool AddContents(BFile& file, off_t size, BMessage* message) {
  if (size > kLargestContents) return false;
  const ssize_t length = static_cast<ssize_t>(size);
  void* place;
  if (message->AddDataToFill(KN_NAME_DATA, B_ANY_TYPE, length, &place, true) != B_OK) return false;
  if (file.Read(place, static_cast<size_t>(length)) == length) return true;
  // Only the value that could not be filled goes again.
  int32 count = 0;
  message->GetInfo(KN_NAME_DATA, nullptr, &count);
  message->RemoveData(KN_NAME_DATA, count - 1);
  return false;
}

bool ReadAttributes(BFile& file, BMessage* attributes) {
  char name[B_ATTR_NAME_LENGTH];
  while (file.GetNextAttrName(name) == B_OK) {
    attr_info info;
    if (file.GetAttrInfo(name, &info) != B_OK) {
      printf("knFileToMessage:  Error getting attribute info for attribute [%s]!\n", name);
      return false;
    }
    std::vector<char> value(static_cast<size_t>(info.size));
    const ssize_t size = static_cast<ssize_t>(value.size());
    if (file.ReadAttr(name, info.type, 0, value.data(), value.size()) < size ||
        attributes->AddData(name, info.type, value.data(), size, true, 1) != B_OK) {
      printf("knFileToMessage:  Error archiving attribute [%s]\n", name);
      return false;
    }
  }
  return true;
}

bool WriteAttributes(BFile& file, const BMessage& attributes) {
  const char* name;
  type_code type;
  int32 count;
  for (int32 index = 0; attributes.GetInfo(B_ANY_TYPE, index, &name, &type, &count) == B_OK;
       ++index) {
    if (count != 1) fputs(kMultivaluedWarning, stdout);
    const void* value;
    ssize_t size;
    if (attributes.FindData(name, type, 0, &value, &size) != B_OK) {
      printf("knMessageToFile:  Error finding data for attribute [%s]\n", name);
      return false;
    }
    const ssize_t written = file.WriteAttr(name, type, 0, value, static_cast<size_t>(size));
    // A file system without attributes still takes the file itself.
    if (written == B_UNSUPPORTED_ATTR) continue;
    if (written < size) {
      printf("knMessageToFile:  Error writing attribute [%s] (%li bytes)\n", name,
             static_cast<long>(size));
      return false;
    }
  }
  return true;
}

// Whether every byte of `path` and of each of its components fits the
// storage kit's name buffers.
bool FitsNameLimits(const char* path) {
  const size_t length = strnlen(path, B_PATH_NAME_LENGTH);
  if (length == 0 || length >= B_PATH_NAME_LENGTH) return false;
  size_t component = 0;
  for (size_t i = 0; i < length; ++i) {
    component = path[i] == '/' ? 0 : component + 1;
    if (component >= B_FILE_NAME_LENGTH) return false;
  }
  return true;
}

// A directory held by its descriptor: what is done inside it happens in that
// very directory, whatever becomes of the path it was reached by.
class HeldDirectory : public BDirectory {
 public:
  // The directory at `path`, links followed.
  status_t Open(const char* path) { return OpenNode(nullptr, path, O_RDONLY | O_DIRECTORY); }
  // The directory `name` inside `parent`, never through a symbolic link.
  status_t OpenInside(const HeldDirectory& parent, const char* name) {
    return OpenNode(&parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  int Fd() const { return Descriptor(); }
};

// The new contents of a file while they are being put together, under a
// name of their own in the target's directory. Removed on destruction unless
// moved into place.
class ScratchFile {
 public:
  explicit ScratchFile(const HeldDirectory& directory) : fDirectory(directory) {}
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (fName.empty()) return;
    fFile.Unset();
    unlinkat(fDirectory.Fd(), fName.c_str(), 0);
  }

  // Creates a file that no one else has, in the directory.
  bool Create() {
    // Pid and a process-wide sequence keep concurrent writers apart; a name
    // left by a process that died is simply skipped.
    static std::atomic<uint32> sequence{0};
    const int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      char name[B_FILE_NAME_LENGTH];
      snprintf(name, sizeof(name), ".knFile-%ld-%u", static_cast<long>(getpid()),
               static_cast<unsigned>(sequence.fetch_add(1)));
      const status_t status =
          fFile.SetTo(&fDirectory, name, B_WRITE_ONLY | B_CREATE_FILE | B_FAIL_IF_EXISTS);
      if (status == B_OK) {
        fName = name;
        return true;
      }
      if (status != B_FILE_EXISTS) return false;
    }
    return false;
  }

  BFile& File() { return fFile; }

  // Stamps the file with its time, closes it and renames it over `name` in
  // the same directory.
  bool MoveOver(const char* name, int32 modificationTime) {
    if (fFile.SetModificationTime(modificationTime) != B_OK) return false;
    fFile.Unset();
    if (renameat(fDirectory.Fd(), fName.c_str(), fDirectory.Fd(), name) != 0) return false;
    fName.clear();
    return true;
  }

 private:
  const HeldDirectory& fDirectory;
  BFile fFile;
  std::string fName;  // set while the scratch file is ours to remove
};

// The file being replaced lends its permissions (without set-id bits: the
// contents are new) so that replacing a file changes only what was sent.
bool KeepPermissions(const HeldDirectory& directory, const char* name, BFile& file) {
  struct stat st;
  if (fstatat(directory.Fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return true;
  return file.SetPermissions(st.st_mode & 0777) == B_OK;
}

// Writes the file message as `name` in `directory`: built beside it under a
// name of its own, renamed over it once complete.
bool WriteInto(const HeldDirectory& directory, const char* name, const BMessage* message,
               int32 modificationTime) {
  ScratchFile scratch(directory);
  if (!scratch.Create() || !KeepPermissions(directory, name, scratch.File())) return false;

  const void* data;
  ssize_t size;
  if (message->FindData(KN_NAME_DATA, B_ANY_TYPE, &data, &size) == B_OK &&
      scratch.File().Write(data, static_cast<size_t>(size)) != size)
    return false;

  BMessage attributes;
  if (message->FindMessage(KN_NAME_ATTRS, &attributes) != B_OK) return false;
  if (!WriteAttributes(scratch.File(), attributes)) return false;

  return scratch.MoveOver(name, modificationTime);
}

bool PackFile(BFile& file, BMessage* message) {
  off_t size;
  if (file.InitCheck() != B_OK || file.GetSize(&size) != B_OK) return false;
  if (size > 0 && !AddContents(file, size, message)) return false;
  BMessage attributes;
  if (!ReadAttributes(file, &attributes)) return false;
  return message->AddMessage(KN_NAME_ATTRS, &attributes) == B_OK;
}

// Where a name below a root leads: the directory that holds its last
// component, reached from the root one directory at a time and never through
// a symbolic link, and that last component.
class PlaceBelow {
 public:
  PlaceBelow() = default;
  PlaceBelow(const PlaceBelow&) = delete;
  PlaceBelow& operator=(const PlaceBelow&) = delete;

  // False when `name` leaves the root or names no file, or when a directory
  // on the way is missing (unless `create`, which makes it), is something
  // else or is a link. With `create` a missing root is made too.
  bool Find(const char* root, const char* name, bool create) {
    if (root == nullptr || !knNameStaysBelow(name) || !FitsNameLimits(name)) return false;
    const char* top = root[0] != '\0' ? root : ".";
    if (fCurrent->Open(top) != B_OK &&
        (!create || create_directory(top, 0777) != B_OK || fCurrent->Open(top) != B_OK))
      return false;
    const char* component = name;
    for (const char* slash; (slash = strchr(component, '/')) != nullptr; component = slash + 1) {
      // "a//b" names what "a/b" does.
      if (slash == component) continue;
      const std::string directory(component, slash);
      HeldDirectory* next = fCurrent == &fDirectories[0] ? &fDirectories[1] : &fDirectories[0];
      status_t status = next->OpenInside(*fCurrent, directory.c_str());
      if (status == B_ENTRY_NOT_FOUND && create) {
        // Another writer may make it at the same moment; its directory
        // serves as well.
        const status_t made = fCurrent->CreateDirectory(directory.c_str(), nullptr);
        if (made == B_OK || made == B_FILE_EXISTS)
          status = next->OpenInside(*fCurrent, directory.c_str());
      }
      if (status != B_OK) return false;
      fCurrent = next;
    }
    fLeaf = component;
    return !fLeaf.empty() && fLeaf != ".";
  }

  const HeldDirectory& Directory() const { return *fCurrent; }
  const char* Leaf() const { return fLeaf.c_str(); }

 private:
  HeldDirectory fDirectories[2];
  HeldDirectory* fCurrent = &fDirectories[0];
  std::string fLeaf;
};

// Opens in `into` the directory `name` below `directory` (which may be
// `into` itself), creating it when nothing is there. False for something
// that is not a directory; an `into` left unusable is reported by the caller.
bool Descend(BDirectory& directory, const char* name, BDirectory* into) {
  BEntry entry;
  if (directory.FindEntry(name, &entry, true) != B_OK) {
    // Another process may make the same directory at the same moment; then
    // its directory serves as well.
    const status_t made = directory.CreateDirectory(name, into);
    if (made != B_FILE_EXISTS) return made == B_OK;
    if (directory.FindEntry(name, &entry, true) != B_OK) return false;
  }
  struct stat st;
  if (entry.GetStat(&st) != B_OK || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return false;
  into->SetTo(&entry);
  return true;
}

}  // namespace

bool knHasParentComponent(const char* path) {
  if (path == nullptr) return false;
  for (const char* component = path;;) {
    const char* slash = strchr(component, '/');
    const size_t length =
        slash != nullptr ? static_cast<size_t>(slash - component) : strlen(component);
    if (length == 2 && component[0] == '.' && component[1] == '.') return true;
    if (slash == nullptr) return false;
    component = slash + 1;
  }
}

bool knNameStaysBelow(const char* name) {
  return name != nullptr && name[0] != '\0' && name[0] != '/' && !knHasParentComponent(name);
}

bool knFileToMessage(const char* path, BMessage* message) {
  if (path == nullptr || message == nullptr) return false;
  BFile file(path, B_READ_ONLY);
  return PackFile(file, message);
}

bool knFileToMessageBelow(const char* root, const char* name, BMessage* message) {
  PlaceBelow place;
  if (message == nullptr || !place.Find(root, name, false)) return false;
  // Only a plain file at the name itself, and the very one that was looked
  // at: a link put there in between is caught by comparing what was opened.
  struct stat seen;
  if (fstatat(place.Directory().Fd(), place.Leaf(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(seen.st_mode))
    return false;
  BFile file(&place.Directory(), place.Leaf(), B_READ_ONLY);
  struct stat opened;
  if (file.InitCheck() != B_OK || file.GetStat(&opened) != B_OK || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino)
    return false;
  return PackFile(file, message);
}

bool knMessageToFile(const char* path, const BMessage* message, int32 modificationTime) {
  if (path == nullptr || message == nullptr || !FitsNameLimits(path)) return false;

  std::string carved(path);
  if (carved[0] == '/') {
    BDirectory root("/");
    if (!knCarvePath(root, &carved[1])) return false;
  } else {
    BDirectory current(".");
    if (!knCarvePath(current, &carved[0])) return false;
  }

  BEntry target(path);
  BEntry parent;
  char parentPath[B_PATH_NAME_LENGTH];
  char name[B_FILE_NAME_LENGTH];
  HeldDirectory directory;
  if (target.InitCheck() != B_OK || target.GetParent(&parent) != B_OK ||
      parent.GetPath(parentPath, sizeof(parentPath)) != B_OK || target.GetName(name) != B_OK ||
      directory.Open(parentPath) != B_OK)
    return false;
  return WriteInto(directory, name, message, modificationTime);
}

bool knMessageToFileBelow(const char* root, const char* name, const BMessage* message,
                          int32 modificationTime) {
  PlaceBelow place;
  if (message == nullptr || !place.Find(root, name, true)) return false;
  return WriteInto(place.Directory(), place.Leaf(), message, modificationTime);
}

bool knRemoveFileBelow(const char* root, const char* name) {
  PlaceBelow place;
  return place.Find(root, name, false) && unlinkat(place.Directory().Fd(), place.Leaf(), 0) == 0;
}

bool knCarvePath(BDirectory& directory, char* path) {
  if (path == nullptr) return false;
  // Walked one component at a time rather than by recursion, so a path of
  // many slashes costs no stack.
  BDirectory descended;
  BDirectory* current = &directory;
  for (char* component = path;;) {
    if (current->InitCheck() != B_OK) {
      printf("knCarvePath:  InitCheck says bad dir!\n");
      return false;
    }
    char* slash = strchr(component, '/');
    if (slash == nullptr) return true;
    // "a//b" names the directory that "a/b" does.
    if (slash != component) {
      *slash = '\0';
      const bool entered = Descend(*current, component, &descended);
      *slash = '/';
      if (!entered) return false;
      current = &descended;
    }
    component = slash + 1;
  }
}
