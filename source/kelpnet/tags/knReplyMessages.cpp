/*
 * Turns the reply templates nested in a request into messages posted back to a node. ReplyFieldFor
 * picks the template field both for AddToReplyMessages, which edits the templates inside the
 * request, and for PostReplies, which sends copies and leaves the request as it was. A value meant
 * for the replies must therefore be added before they are posted. The two public posting functions
 * differ only in how they add "knRegarding".
 */
#include "knReplyMessages.h"

#include <Flattenable.h>
#include <KelpnetDefs.h>
#include <Messenger.h>

#include <cstdio>
#include <memory>

namespace {

// The template field that answers `code`, or null for a code that is neither.
const char* ReplyFieldFor(int32 code) {
  switch (code) {
    case 1:
      return KN_NAME_ONSUCCESS;
    case 0:
      return KN_NAME_ONFAILURE;
    default:
      return nullptr;
  }
}

// Posts a copy of each selected template, completed by `addRegarding`,
// "knFrom" and, unless `throughCID` is -1, "knToCID"; `failureLine` is
// reported for each post that fails.
template <typename AddRegarding>
int32 PostReplies(const BMessage* msg, int32 code, const AddRegarding& addRegarding,
                  const char* fromPath, const BMessenger& self, const char* failureLine,
                  const knReportLine& report, int32 throughCID) {
  const char* field = ReplyFieldFor(code);
  if (msg == nullptr || field == nullptr) return 0;
  int32 posted = 0;
  // HasMessage, not FindMessage, ends the loop, so a template that cannot be read is reported and
  // the later ones still go out.
  for (int32 i = 0; msg->HasMessage(field, i); i++) {
    std::unique_ptr<BMessage> reply(new BMessage);
    if (msg->FindMessage(field, i, reply.get()) == B_OK) {
      addRegarding(*reply);
      reply->AddString(KN_NAME_FROM, fromPath != nullptr ? fromPath : "");
      if (throughCID != -1) {
        // AddInt32 appends: with a template's 5 left in place, a `throughCID` of 7 would come
        // second and a reader of the first item would still get 5.
        reply->RemoveName(KN_NAME_TOCID);
        reply->AddInt32(KN_NAME_TOCID, throughCID);
      }
      if (self.SendOwnedMessage(reply.get(), B_INFINITE_TIMEOUT) == B_OK) {
        reply.release();  // the node owns it now
        posted++;
        continue;
      }
    }
    // Reached by a failed read as well as a failed send; an empty `report` is allowed.
    if (report) report(failureLine);
  }
  return posted;
}

}  // namespace

status_t copyFieldTo(const char* name, type_code type, const BMessage& src, BMessage& dst) {
  if (&src == &dst) {
    // Adding to the field being read would move its items and never end.
    BMessage items(src);
    return copyFieldTo(name, type, items, dst);
  }
  // Replaces B_ANY_TYPE by the field's real type, which AddData below needs.
  if (type == B_ANY_TYPE && src.GetInfo(name, &type) != B_OK) return B_OK;
  const void* data;
  ssize_t numBytes;
  for (int32 i = 0; src.FindData(name, type, i, &data, &numBytes) == B_OK; i++) {
    // Not fixed size, so items of different lengths, such as strings, can share the field. Items
    // added before a failure stay in `dst`.
    status_t status = dst.AddData(name, type, data, numBytes, false);
    if (status != B_OK) return status;
  }
  return B_OK;
}

void AddToReplyMessages(BMessage* msg, int32 code, const char* name, type_code type,
                        const void* data, ssize_t numBytes) {
  const char* field = ReplyFieldFor(code);
  if (field == nullptr) {
    std::printf("AddToReplyMessages:  bad code %li!\n", static_cast<long>(code));
    std::fflush(stdout);
    return;
  }
  if (msg == nullptr) return;
  BMessage reply;
  for (int32 i = 0; msg->FindMessage(field, i, &reply) == B_OK; i++) {
    // Only the copy is changed here, so a template whose add fails stays as it was. Replacing at
    // the same index keeps the count and order the loop relies on.
    if (reply.AddData(name, type, data, numBytes, true) == B_OK) {
      msg->ReplaceMessage(field, i, &reply);
    }
  }
}

int32 knPostSystemReplyMessages(const BMessage* msg, int32 code, const BFlattenable* regarding,
                                const char* fromPath, const BMessenger& self,
                                const knReportLine& report, int32 throughCID) {
  return PostReplies(
      msg, code,
      [regarding](BMessage& reply) {
        if (regarding != nullptr) reply.AddFlat(KN_NAME_REGARDING, regarding);
      },
      fromPath, self, "PostSystemReplyMessages:  Error sending message to myself?\n", report,
      throughCID);
}

int32 knPostSystemReplyMessagesWithString(const BMessage* msg, int32 code, const char* regarding,
                                          const char* fromPath, const BMessenger& self,
                                          const knReportLine& report, int32 throughCID) {
  return PostReplies(
      msg, code,
      [regarding](BMessage& reply) {
        // Null leaves the field out, while an empty string still adds it.
        if (regarding != nullptr) reply.AddString(KN_NAME_REGARDING, regarding);
      },
      fromPath, self, "PostSystemReplyMessagesWithString:  Error sending message to myself?\n",
      report, throughCID);
}
