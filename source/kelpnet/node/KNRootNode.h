// The application's way into a tree: KNCreateRootNode makes the root node,
// whose looper the caller then runs and posts commands and messages to. Any
// thread may call it.
#ifndef _KN_ROOT_NODE_H
#define _KN_ROOT_NODE_H

#include <Looper.h>
#include <Messenger.h>

class KNAccessPolicy;

// A new root node, not yet running: start it with Run and end it with
// KN_COMMAND_QUIT. Everything the root sends upward (replies, completions,
// messages addressed above it) goes to `replyTarget`. Takes ownership of
// `policy`; null gives the default policy. The policy's TLS settings
// ("tls-cert", "tls-key", "tls-ca" in its archive), when it has them, are the
// root's TLS credentials: its links, and its remote children that name none
// of their own, run over TLS with them. Null when the node could not be told
// its path (it is gone then), or when those settings cannot be used (printed;
// the policy is deleted).
BLooper* KNCreateRootNode(const BMessenger& replyTarget, KNAccessPolicy* policy = nullptr);

#endif  // _KN_ROOT_NODE_H
