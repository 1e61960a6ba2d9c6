// knOperationTagHolder: the operation tags waiting for one direction of a node
// (a stream's side of the tree, or the parent). Each entry is one reference on
// its tag. Not synchronised: only the owning node's looper thread touches it.
#ifndef _KN_OPERATION_TAG_HOLDER_H
#define _KN_OPERATION_TAG_HOLDER_H

#include <List.h>
#include <SupportDefs.h>

class BLooper;
class knOperationTag;

class knOperationTagHolder {
 public:
  knOperationTagHolder();
  // Entries still held are reported and dropped without completions.
  ~knOperationTagHolder();

  knOperationTagHolder(const knOperationTagHolder&) = delete;
  knOperationTagHolder& operator=(const knOperationTagHolder&) = delete;

  // Takes a new reference on `tag` and keeps it (null is ignored).
  void AddOperationTag(knOperationTag* tag);

  // Drops the first entry, in list order, for `tagID`; completions go to
  // `target` (or nowhere when null) if it was the tag's last reference. An
  // id that is not held changes nothing.
  void RemoveOperationTag(int32 tagID, BLooper* target);

  // Moves every entry of `other` here, after those held; the references go
  // with them.
  void TakeOperationTags(knOperationTagHolder& other);

  // Drops every entry, in list order, as RemoveOperationTag does.
  void RemoveAllOperationTags(BLooper* target);

 private:
  // Owned by the node's looper thread.
  BList tagList;  // of knOperationTag*, one reference each
};

#endif  // _KN_OPERATION_TAG_HOLDER_H
