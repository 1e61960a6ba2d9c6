/*
 * Keeps a list of tags, with one reference owned per entry. Adding takes a reference, removing
 * drops it, and dropping a tag's last one sends its completions to the given looper.
 */
#include "knOperationTagHolder.h"

#include <cstdio>

#include "knOperationTag.h"

knOperationTagHolder::knOperationTagHolder() : tagList(20) {}

knOperationTagHolder::~knOperationTagHolder() {
  int32 count = tagList.CountItems();
  if (count > 0) {
    std::printf(
        "WARNING:  knOperationTagHolder: there are still %i tags in the tagList, dropping them!\n",
        static_cast<int>(count));
    std::fflush(stdout);
    // With a null target the references are dropped but no completions are sent.
    RemoveAllOperationTags(nullptr);
  }
}

void knOperationTagHolder::AddOperationTag(knOperationTag* tag) {
  if (tag == nullptr) return;
  tag->IncReferenceCount();
  tagList.AddItem(tag);
}

void knOperationTagHolder::RemoveOperationTag(int32 tagID, BLooper* target) {
  int32 count = tagList.CountItems();
  for (int32 i = 0; i < count; i++) {
    knOperationTag* tag = static_cast<knOperationTag*>(tagList.ItemAt(i));
    if (tag->GetTagID() == tagID) {
      // Only the first match goes, since each entry stands for one reference.
      tagList.RemoveItem(i);
      tag->DecReferenceCount(target);
      return;
    }
  }
}

void knOperationTagHolder::TakeOperationTags(knOperationTagHolder& other) {
  tagList.AddList(&other.tagList);
  // The references move without a count change, so the other list must be emptied or both holders
  // would drop the same ones.
  other.tagList.MakeEmpty();
}

void knOperationTagHolder::RemoveAllOperationTags(BLooper* target) {
  int32 count = tagList.CountItems();
  for (int32 i = 0; i < count; i++) {
    static_cast<knOperationTag*>(tagList.ItemAt(i))->DecReferenceCount(target);
  }
  tagList.MakeEmpty();
}
