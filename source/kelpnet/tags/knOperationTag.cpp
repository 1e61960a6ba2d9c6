/*
 * Follows an operation across nodes by reference counting. A message entering a node gets a tag
 * holding what to send when the work is done: its local completions, or an un-reference for the
 * sender's tag. Dropping the last reference sends these, so completion travels back node by node.
 */
#include "knOperationTag.h"

#include <KelpnetDefs.h>
#include <Looper.h>
#include <Messenger.h>

#include <cstdio>
#include <memory>

#include "knReplyMessages.h"

knOperationTag::knOperationTag(int32 tagID, const BMessage& source)
    : tagID(tagID), refCount(1), whenDone(source.what) {
  copyFieldTo(KN_NAME_WHENDONE, B_MESSAGE_TYPE, source, whenDone);
}

knOperationTag::~knOperationTag() = default;

int32 knOperationTag::GetTagID() const { return tagID; }

void knOperationTag::IncReferenceCount() { refCount++; }

bool knOperationTag::DecReferenceCount(BLooper* target) {
  // The old value is compared: at 2 the count becomes 1 and the tag lives on; at 1 this was the
  // last reference.
  if (refCount-- != 1) return false;
  if (target != nullptr) {
    BMessenger messenger(target);
    for (int32 i = 0; whenDone.HasMessage(KN_NAME_WHENDONE, i); i++) {
      // The unique_ptr frees the message if finding or sending fails; the loop then goes on with
      // the remaining completions.
      std::unique_ptr<BMessage> done(new BMessage);
      if (whenDone.FindMessage(KN_NAME_WHENDONE, i, done.get()) == B_OK &&
          messenger.SendOwnedMessage(done.get(), B_INFINITE_TIMEOUT) == B_OK) {
        done.release();  // the target owns it now
      } else {
        // Not the node's debug output: a lost completion is always worth a line.
        std::printf("knOperationTag::DecReferenceCount:  Error sending message!\n");
        std::fflush(stdout);
      }
    }
  }
  delete this;
  return true;
}

BMessage knMakeTagUnrefMessage(int32 cid, int32 tagRef, const char* systemSorterName) {
  BMessage unref(KN_INTERNAL_TAG_UNREF);
  unref.AddString(KN_NAME_TO, "");
  unref.AddInt32(KN_NAME_TOCID, cid);
  unref.AddString(KN_NAME_WHICHSORTER, systemSorterName != nullptr ? systemSorterName : "");
  unref.AddInt32(KN_NAME_TAGUNREF, tagRef);
  return unref;
}

// For example, "knTagRef" 7 arriving through `cid` 12 with `*nextTagID` 3 makes tag 3, whose
// completion releases tag 7 through stream 12; the message leaves with "knTagRef" 3 and the next
// id is 4.
knOperationTag* knSetUpOperationTag(BMessage* msg, int32 cid, int32* nextTagID,
                                    const char* systemSorterName) {
  if (msg == nullptr || nextTagID == nullptr) return nullptr;
  knOperationTag* tag = nullptr;
  int32 tagRef;
  if (cid == -1 && msg->HasMessage(KN_NAME_WHENDONE)) {
    tag = new knOperationTag((*nextTagID)++, *msg);
    msg->RemoveName(KN_NAME_WHENDONE);
  } else if (cid != -1 && msg->FindInt32(KN_NAME_TAGREF, &tagRef) == B_OK) {
    // The constructor reads completions from "knWhenDone" fields, so the un-reference is wrapped
    // in a message of that shape.
    BMessage holder(0);
    BMessage unref = knMakeTagUnrefMessage(cid, tagRef, systemSorterName);
    holder.AddMessage(KN_NAME_WHENDONE, &unref);
    tag = new knOperationTag((*nextTagID)++, holder);
  } else {
    return nullptr;
  }
  // One "knTagRef" only, so the next node reads this tag's id and no other.
  msg->RemoveName(KN_NAME_TAGREF);
  msg->AddInt32(KN_NAME_TAGREF, tag->GetTagID());
  return tag;
}
