// BFile: a regular file opened for reading and/or writing, usable wherever a
// BDataIO stream is expected. Owns its descriptor (closed on Unset or
// destruction). One thread at a time.
#ifndef _FILE_H
#define _FILE_H

#include <DataIO.h>
#include <Node.h>

class BFile : public BNode, public BDataIO {
 public:
  BFile();
  // openMode: B_READ_ONLY, B_WRITE_ONLY or B_READ_WRITE, or-ed with
  // B_CREATE_FILE, B_ERASE_FILE, B_FAIL_IF_EXISTS, B_OPEN_AT_END.
  BFile(const char* path, uint32 openMode);
  BFile(const BEntry* entry, uint32 openMode);
  BFile(const BDirectory* dir, const char* path, uint32 openMode);
  ~BFile() override;

  // A directory gives B_IS_A_DIRECTORY; a missing file without
  // B_CREATE_FILE gives B_ENTRY_NOT_FOUND.
  status_t SetTo(const char* path, uint32 openMode);
  status_t SetTo(const BEntry* entry, uint32 openMode);
  status_t SetTo(const BDirectory* dir, const char* path, uint32 openMode);
  void Unset() override;

  bool IsReadable() const;
  bool IsWritable() const;

  // Byte counts, or a negative status. Both go on through short transfers
  // and interruptions: a read returns less than size only at the end of the
  // file, a write less than size never.
  ssize_t Read(void* buffer, size_t size) override;
  ssize_t Write(const void* buffer, size_t size) override;

  // At an absolute position, leaving the current one alone. (With
  // B_OPEN_AT_END the system appends whatever the position.)
  ssize_t ReadAt(off_t position, void* buffer, size_t size);
  ssize_t WriteAt(off_t position, const void* buffer, size_t size);

  // seekMode is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position or
  // a negative status.
  off_t Seek(off_t position, uint32 seekMode);
  off_t Position() const;

  // GetSize comes from BStatable. SetSize cuts or zero-extends the file and
  // needs write access.
  status_t SetSize(off_t size);

 private:
  status_t Opened(status_t status, uint32 openMode);
  status_t CheckTransfer(bool write, const void* buffer, size_t size) const;

  uint32 fMode = 0;  // the open mode, valid while the file is open
};

#endif  // _FILE_H
