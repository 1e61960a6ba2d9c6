// What a node's links may ask of the node they belong to, beyond what any
// component may (knComponentHost.h: its path, messenger, system sorter name
// and debug output): its looper, its policy and connection settings, its
// replies and system messages, and a place among its children. The link
// table and pending links know their node through these alone (the node's
// side, node/knNodeHost.cpp, implements them). Called on the node's thread;
// `node` is never null.
#ifndef _KN_LINK_HOST_H
#define _KN_LINK_HOST_H

#include <SupportDefs.h>

#include <memory>
#include <string>

class BFlattenable;
class BLooper;
class BMessage;
class KNAccessPolicy;
class knNode;
class knNodeMessageStream;
class knTLSCredentials;

// What the connections a node makes from now on are made with.
struct knLinkSettings {
  int32 threadPriority;
  int32 transmissionEncoding;
  int32 keepAliveSeconds;
  std::string advertisedHost;  // where peers connect back to; "": as routed
  std::shared_ptr<const knTLSCredentials> tlsCredentials;  // null: plain TCP
};

// The node's looper, to which the completions of link operations go.
BLooper* knLinkHostLooper(knNode* node);
KNAccessPolicy* knLinkHostPolicy(const knNode* node);
knLinkSettings knLinkHostSettings(const knNode* node);
// The node's PostSystemReplyMessages, PostSystemReplyMessagesWithString and
// PostSystemMessage.
void knLinkHostPostReplies(knNode* node, const BMessage* msg, int32 code,
                           const BFlattenable* regarding);
void knLinkHostPostRepliesWithString(knNode* node, const BMessage* msg, int32 code,
                                     const char* regarding);
void knLinkHostPostSystemMessage(knNode* node, BMessage* msg);
// Appends `stream` to the node's children, which own it from now on.
void knLinkHostAddChild(knNode* node, knNodeMessageStream* stream);

#endif  // _KN_LINK_HOST_H
