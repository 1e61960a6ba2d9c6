// knOperationTag: counts the references a node holds on one operation (one
// message) and posts the operation's completion messages when the last goes.
// A tag is owned by its references and deletes itself; make it with new only.
// Touched only on the looper thread of the node that owns it.
#ifndef _KN_OPERATION_TAG_H
#define _KN_OPERATION_TAG_H

#include <Message.h>
#include <SupportDefs.h>

class BLooper;

class knOperationTag {
 public:
  // One reference, held by the creator. `whenDone` gets `source`'s code and
  // copies of all of `source`'s "knWhenDone" messages, in order.
  knOperationTag(int32 tagID, const BMessage& source);

  knOperationTag(const knOperationTag&) = delete;
  knOperationTag& operator=(const knOperationTag&) = delete;

  int32 GetTagID() const;
  void IncReferenceCount();

  // Drops one reference. Returns false while others remain. When it was the
  // last one the completion messages are sent, in order, to `target` (none
  // when `target` is null), the tag deletes itself and true is returned; the
  // caller must not touch the tag afterwards.
  bool DecReferenceCount(BLooper* target);

 private:
  ~knOperationTag();  // only DecReferenceCount ends a tag

  // Constant after construction.
  const int32 tagID;
  // Owned by the node's looper thread.
  int32 refCount;
  BMessage whenDone;
};

// The tag set-up of a message entering a node through `cid` (-1: from this
// process, not through a stream), before it is relayed:
// - from this process with "knWhenDone": a tag holding those completions; the
//   "knWhenDone" fields are removed and "knTagRef" names the new tag;
// - from a stream with an int32 "knTagRef": a tag whose only completion is the
//   un-reference of the sender's tag (sent back by "knToCID" = `cid`, routed
//   by `systemSorterName`); "knTagRef" then names the new tag;
// - otherwise null, and `msg` is left alone.
// A new tag takes `*nextTagID`, which is then incremented. The caller holds the
// tag's one reference.
knOperationTag* knSetUpOperationTag(BMessage* msg, int32 cid, int32* nextTagID,
                                    const char* systemSorterName);

// The KN_INTERNAL_TAG_UNREF message that releases the sender's tag `tagRef`
// through the stream `cid`, routed by the sender's system sorter.
BMessage knMakeTagUnrefMessage(int32 cid, int32 tagRef, const char* systemSorterName);

#endif  // _KN_OPERATION_TAG_H
