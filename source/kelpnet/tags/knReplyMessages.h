// Success and failure replies built from the templates a requester put in its
// message ("knOnSuccess", "knOnFailure"), and the field copy they rely on.
// The caller keeps every message it passes in. Any thread may call; a message
// is used by one thread at a time.
#ifndef _KN_REPLY_MESSAGES_H
#define _KN_REPLY_MESSAGES_H

#include <Message.h>
#include <SupportDefs.h>

#include <functional>

class BFlattenable;
class BMessenger;

// A `code` says how an operation went at a node and so which templates
// answer it: 1 success ("knOnSuccess"), 0 failure ("knOnFailure").

// Copies every item of `src`'s field `name` that has type `type` (B_ANY_TYPE:
// the field's own type) to `dst` under the same name and type. Stops at the
// first add that fails and returns its status; B_OK otherwise, also when
// `src` has no such field. `src` and `dst` may be the same message.
status_t copyFieldTo(const char* name, type_code type, const BMessage& src, BMessage& dst);

// Adds the value (`numBytes` bytes at `data`) as one item of field `name` to
// every reply template of `msg` selected by `code`, in place. Any other code
// is reported on standard output and changes nothing.
void AddToReplyMessages(BMessage* msg, int32 code, const char* name, type_code type,
                        const void* data, ssize_t numBytes);

// Receives each failure line of the posting below (a node passes its debug
// output).
typedef std::function<void(const char* line)> knReportLine;

// Posts a copy of every reply template of `msg` selected by `code` to `self`
// (infinite timeout), each with "knRegarding" = `regarding` (flattened under
// its own type code) when given and "knFrom" = `fromPath`. With a `throughCID`
// other than -1 each reply also gets "knToCID" = `throughCID`, so that it
// leaves the node by that stream before going on by its own "knTo". A post
// that fails is reported through `report` and the rest go on. Returns how
// many replies were posted; a code other than 0 or 1 posts none.
int32 knPostSystemReplyMessages(const BMessage* msg, int32 code, const BFlattenable* regarding,
                                const char* fromPath, const BMessenger& self,
                                const knReportLine& report, int32 throughCID = -1);

// The same with a string "knRegarding" (added when `regarding` is given).
int32 knPostSystemReplyMessagesWithString(const BMessage* msg, int32 code, const char* regarding,
                                          const char* fromPath, const BMessenger& self,
                                          const knReportLine& report, int32 throughCID = -1);

#endif  // _KN_REPLY_MESSAGES_H
