// BNode: an open file-system object (file, directory, ...) and its
// attributes, typed values kept beside the contents. The node owns its
// descriptor and closes it on Unset or destruction. One thread at a time.
#ifndef _NODE_H
#define _NODE_H

#include <Statable.h>
#include <StorageDefs.h>

#include <string>

class BDirectory;
class BEntry;

class BNode : public BStatable {
 public:
  BNode();
  explicit BNode(const char* path);  // a final symbolic link is followed
  explicit BNode(const BEntry* entry);
  BNode(const BDirectory* dir, const char* path);  // path relative to dir
  ~BNode() override;

  BNode(const BNode&) = delete;
  BNode& operator=(const BNode&) = delete;

  // B_OK once a node is open; B_NO_INIT before; else why opening failed.
  status_t InitCheck() const;
  status_t SetTo(const char* path);
  status_t SetTo(const BEntry* entry);
  status_t SetTo(const BDirectory* dir, const char* path);
  virtual void Unset();

  status_t GetStat(struct stat* st) const override;

  // Attributes. A name has at most B_ATTR_NAME_LENGTH - 6 bytes (the file
  // system's limit); a longer one gives B_NAME_TOO_LONG. On a file system
  // that keeps no attributes every call gives B_UNSUPPORTED_ATTR, except the
  // walk over the names, which simply finds none.

  // Copies the next attribute name into buffer (B_ATTR_NAME_LENGTH bytes);
  // B_ENTRY_NOT_FOUND when none is left. The names are those present at the
  // first call after opening or RewindAttrs.
  status_t GetNextAttrName(char* buffer);
  status_t RewindAttrs();

  status_t GetAttrInfo(const char* name, attr_info* info) const;

  // Copies up to size bytes of the value from offset on and returns how many
  // (0 past the end), or a negative status: B_ENTRY_NOT_FOUND for a missing
  // attribute. The value is read whatever type it was written with; a caller
  // that cares compares the type from GetAttrInfo.
  ssize_t ReadAttr(const char* name, type_code type, off_t offset, void* buffer, size_t size) const;

  // Offset 0 replaces the value and its type. A larger offset keeps the
  // bytes before it (zero-filling a gap) and those after the written range,
  // and sets the type. Returns size, or a negative status.
  ssize_t WriteAttr(const char* name, type_code type, off_t offset, const void* buffer,
                    size_t size);

  status_t RemoveAttr(const char* name);

 protected:
  // Opens path (relative to dir when dir is given and path is relative) with
  // the given open(2) flags; the subclasses choose their access and checks.
  status_t OpenNode(const BDirectory* dir, const char* path, int flags);
  status_t OpenNode(const BEntry* entry, int flags);
  // Closes what is open and keeps error as the InitCheck result.
  status_t UnsetWithError(status_t error);
  int Descriptor() const { return fFd; }

 private:
  status_t set_modification_time(time_t mtime) override;
  status_t set_permissions(mode_t permissions) override;

  // The open node.
  int fFd = -1;
  status_t fStatus = B_NO_INIT;

  // The walk over attribute names: the names as the file system lists them,
  // each ending in a zero byte, and the offset of the next one to look at.
  std::string fAttrNames;
  size_t fAttrCursor = 0;
  bool fAttrNamesRead = false;
};

#endif  // _NODE_H
