/*
 * Turns a 32-bit message code into readable text for debug output. The whole lookup is one switch
 * that returns string literals, so it allocates nothing, keeps no state, and callers must not free
 * or modify the result. A code added to the header's enum prints as a user message until it gets a
 * case here.
 */
#include "KelpnetDefs.h"

// The match is on the full code, not its low byte: 0x4B654E74 gives "KN_COMMAND_QUIT", while a
// bare 0x74 falls to the default.
const char* knTypeToString(uint32 code) {
  // The set-up and send-queue codes (0xAD to 0xAF) never pass through a
  // node's message handling, so they read like any code the framework lacks.
  switch (code) {
    case KN_COMMAND_BASE:
      return "KN_COMMAND_BASE";
    case KN_COMMAND_ADDCOMPONENTS:
      return "KN_COMMAND_ADDCOMPONENTS";
    case KN_COMMAND_REMOVECOMPONENTS:
      return "KN_COMMAND_REMOVECOMPONENTS";
    case KN_COMMAND_SETPARAMETERS:
      return "KN_COMMAND_SETPARAMETERS";
    case KN_COMMAND_GETPARAMETERS:
      return "KN_COMMAND_GETPARAMETERS";
    case KN_COMMAND_QUIT:
      return "KN_COMMAND_QUIT";
    case KN_CODE_CONNECTIONOPEN:
      return "KN_CODE_CONNECTIONOPEN";
    case KN_CODE_CONNECTIONCLOSED:
      return "KN_CODE_CONNECTIONCLOSED";
    case KN_ENCODING_NONE:
      return "KN_ENCODING_NONE";
    case KN_ENCODING_BATCH:
      return "KN_ENCODING_BATCH";
    case KN_ENCODING_ZLIBLIGHT:
      return "KN_ENCODING_ZLIBLIGHT";
    case KN_ENCODING_ZLIBMEDIUM:
      return "KN_ENCODING_ZLIBMEDIUM";
    case KN_ENCODING_ZLIBHEAVY:
      return "KN_ENCODING_ZLIBHEAVY";
    case KN_INTERNAL_BASE:
      return "KN_INTERNAL_BASE";
    case KN_INTERNAL_NODEPATH:
      return "KN_INTERNAL_NODEPATH";
    case KN_INTERNAL_KILLME:
      return "KN_INTERNAL_KILLME";
    case KN_INTERNAL_NEEDFILE:
      return "KN_INTERNAL_NEEDFILE";
    case KN_INTERNAL_HEREISFILE:
      return "KN_INTERNAL_HEREISFILE";
    case KN_INTERNAL_TAG_UNREF:
      return "KN_INTERNAL_TAG_UNREF";
    case KN_INTERNAL_NOOP:
      return "KN_INTERNAL_NOOP";
    case KN_INTERNAL_LINKREQUEST:
      return "KN_INTERNAL_LINKREQUEST";
    case KN_INTERNAL_NEWLINK:
      return "KN_INTERNAL_NEWLINK";
    case KN_INTERNAL_LINKREPLY:
      return "KN_INTERNAL_LINKREPLY";
    case KN_INTERNAL_LINKREQUESTCOMPLETE:
      return "KN_INTERNAL_LINKREQUESTCOMPLETE";
    case KN_INTERNAL_REMOVEWORKER:
      return "KN_INTERNAL_REMOVEWORKER";
    case KN_INTERNAL_GETSTATS:
      return "KN_INTERNAL_GETSTATS";
    case KN_INTERNAL_LARGEST:
      return "KN_INTERNAL_LARGEST";
    // KN_CODE_STATUS_REPLY, KN_CODE_STATUS_DONE and the record type codes have no case either, so
    // they end here with the application's own codes; the result is never null.
    default:
      return "User Message?";
  }
}
