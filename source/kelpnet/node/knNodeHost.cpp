// The node's side of knComponentHost.h and knLinkHost.h.
#include <knComponentHost.h>
#include <knLinkHost.h>

#include "knNode.h"

// These functions give code that holds only a knNode pointer a way to its paths, settings, policy,
// messaging and child streams. Each hands its arguments straight to the node and keeps no state,
// so any rule on threads or order of calls is the node's own.
const char* knHostPath(const knNode* node) { return node->GetNodePath(); }

const char* knHostName(const knNode* node) { return node->GetNodeName(); }

BMessenger knHostMessenger(const knNode* node) { return BMessenger(node); }

const char* knHostSystemSorterName(const knNode* node) { return node->GetSystemSorterName(); }

// The text goes in as an argument, not as the format, so a line such as "50%s done" prints as it
// stands.
void knHostDebugLine(knNode* node, const char* line) { node->printf("%s", line); }

BLooper* knLinkHostLooper(knNode* node) { return node; }

KNAccessPolicy* knLinkHostPolicy(const knNode* node) { return node->GetPolicy(); }

knLinkSettings knLinkHostSettings(const knNode* node) {
  // The values are matched to the members of knLinkSettings by position, so a change of order
  // there must be repeated here.
  return {node->threadPriority, node->transmissionEncoding, node->keepAliveSeconds,
          node->advertisedHost, node->tlsCredentials};
}

void knLinkHostPostReplies(knNode* node, const BMessage* msg, int32 code,
                           const BFlattenable* regarding) {
  node->PostSystemReplyMessages(msg, code, regarding);
}

void knLinkHostPostRepliesWithString(knNode* node, const BMessage* msg, int32 code,
                                     const char* regarding) {
  node->PostSystemReplyMessagesWithString(msg, code, regarding);
}

void knLinkHostPostSystemMessage(knNode* node, BMessage* msg) { node->PostSystemMessage(msg); }

void knLinkHostAddChild(knNode* node, knNodeMessageStream* stream) { node->AddChild(stream); }
