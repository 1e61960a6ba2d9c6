// BStatable: what can be asked of anything that stands for a file-system
// object, opened (BNode) or by name (BEntry). One thread at a time per object.
// Every call on an object that is not initialised returns its InitCheck error.
#ifndef _STATABLE_H
#define _STATABLE_H

#include <SupportDefs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

class BStatable {
 public:
  virtual ~BStatable();

  // A node reports the object it has open; an entry reports itself, so an
  // entry naming a symbolic link sees a link.
  virtual status_t GetStat(struct stat* st) const = 0;

  // False when the object cannot be stat'ed.
  bool IsFile() const;
  bool IsDirectory() const;
  bool IsSymLink() const;

  status_t GetSize(off_t* size) const;

  // Whole seconds. Setting keeps the access time; an entry naming a symbolic
  // link changes the link, never its target.
  status_t GetModificationTime(time_t* mtime) const;
  status_t SetModificationTime(time_t mtime);

  // The permission and set-id bits (07777) of the mode.
  status_t GetPermissions(mode_t* permissions) const;
  status_t SetPermissions(mode_t permissions);

 private:
  // How each kind of object changes what it stands for.
  virtual status_t set_modification_time(time_t mtime) = 0;
  virtual status_t set_permissions(mode_t permissions) = 0;
};

#endif  // _STATABLE_H
