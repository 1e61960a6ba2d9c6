// Child nodes: local ones made in this process with their own copy of the
// parent's policy, remote ones reached through a connection, and the root.
#include <KNAccessPolicy.h>
#include <KNDefaultAccessPolicy.h>
#include <KNFileSpec.h>
#include <KNShipping.h>
#include <KelpnetDefs.h>
#include <knCallbackConnection.h>
#include <knConnection.h>
#include <knOperationTag.h>
#include <knSharedConnectionImp.h>
#include <knTLSCredentials.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "KNRootNode.h"
#include "knNode.h"

// Creates child nodes and the root. A child is either a connection to a node process elsewhere,
// with its threads already started, or a knNode in this process with a policy obtained from this
// node's. Both kinds then take one path: they join the child list, are sent their path in a
// christening message, and only then run. A local child is answered for here, while a remote one
// keeps the operation's tag until its connection opens or closes. The root is built along the same
// lines and returned to its creator.
void knNode::AddChildNode(const KNNodeSpec& spec, BMessage* command, knOperationTag* tag) {
  const bool remote = spec.GetHostName()[0] != '\0';
  printf("Adding %s child node: node=[%s] host=[%s] port=[%i]\n", remote ? "remote" : "local",
         spec.GetNodeName(), spec.GetHostName(), static_cast<int>(spec.GetPortNumber()));
  if (!spec.IsNodeNameValid()) {
    printf(
        "Child [%s] not created: a node name is 1 to 511 bytes, not \".\" or \"..\", with no \"/\".\n",
        spec.GetNodeName());
    PostSystemReplyMessages(command, 0, &spec);
    return;
  }

  knNodeMessageStream* child;
  if (remote) {
    std::string whyNot;
    child = StartRemoteChild(spec, *command, &whyNot);
    if (child == nullptr) {
      printf("Error, couldn't start new child's threads!\n");
      printf("Child [%s] on [%s] port %i not created: %s\n", spec.GetNodeName(), spec.GetHostName(),
             static_cast<int>(spec.GetPortNumber()), whyNot.c_str());
      PostSystemReplyMessages(command, 0, &spec);
      return;
    }
    // The operation waits until the connection opens or closes.
    if (tag != nullptr) {
      child->GetTagHolder().AddOperationTag(tag);
      child->SetConnectTagID(tag->GetTagID());
    }
  } else {
    KNAccessPolicy* childPolicy = MakeChildPolicy();
    if (childPolicy == nullptr) {
      printf("NewLocalNode:  Couldn't create local child, his KNAccessPolicy creation failed.\n");
      PostSystemReplyMessages(command, 0, &spec);
      return;
    }
    // A local child shares this process's files: without a cache root of
    // its own it keeps them where its parent does.
    KNNodeSpec childSpec(spec);
    if (knNodeCache::CacheRootOf(spec)[0] == '\0' && cache.GetCacheRoot()[0] != '\0')
      childSpec.GetSpecMessage().AddString(KN_NAME_CACHEROOT, cache.GetCacheRoot());
    knNode* node = new knNode(GetMessenger(), GetID(), GetNextConnectionID(), *command, childSpec,
                              false, childPolicy);
    // Set before Run() below, while no other thread uses the child's members yet.
    node->SetTLSCredentials(tlsCredentials);
    node->AddFlag(KN_STREAM_FLAG_LOCAL);
    node->SetParentIsLocal();
    PostSystemReplyMessages(command, 1, &spec);
    child = node;
  }
  AddChild(child);

  std::string path = nodePath != nullptr ? nodePath : "";
  // Adds the separator except below the root: "/" and "a" give "/a", while "/a" and "b" give
  // "/a/b". A node not yet christened counts as an empty path, so its child "a" also becomes "/a".
  if (path != "/") path += "/";
  path += spec.GetNodeName();
  BMessage christening(KN_INTERNAL_NODEPATH);
  christening.AddString(KN_NAME_PATH, path.c_str());
  christening.AddString(KN_NAME_TO, "");
  christening.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  // Queued before the child runs, so that it learns its path ahead of messages sent to it later. A
  // failed send is only printed: the child stays in the list and runs.
  if (child->GetMessenger().SendMessage(&christening) != B_OK)
    printf("Error sending whoareyou message to child!\n");
  child->Run();
}

// Asks the policy for a node policy first and otherwise clones it through a deep archive, which
// the policy itself must agree to reinstantiate. Null when a step fails. The caller owns the
// result and passes it to the child's constructor, which takes it over.
KNAccessPolicy* knNode::MakeChildPolicy() {
  if (KNAccessPolicy* made = policy->MakeNodePolicy()) return made;
  BMessage archive;
  if (policy->Archive(&archive, true) != B_OK) {
    printf("NewLocalNode:  Couldn't Archive() my policy to give to the kid!\n");
    return nullptr;
  }
  if (!policy->OkayToInstantiateObject(archive)) {
    printf(
        "NewLocalNode:  My KNAccessPolicy won't allow me to reinstantiate it, to give the new kid a copy!\n");
    return nullptr;
  }
  KNFileSpec addOnSpec;
  if (archive.FindFlat(KN_NAME_ADDONSPEC, &addOnSpec) != B_OK) {
    printf("NewLocalNode:  Couldn't find KN_NAME_ADDONSPEC in the reArchive of the policy!\n");
    return nullptr;
  }
  // The built-in policy lives in no add-on: its archive names no flavor.
  if (addOnSpec.CountFlavors() == 0) return new KNDefaultAccessPolicy(&archive);
  KNDistributableObject* clone = KNCreateDistributableObject(BMessage(archive));
  if (clone == nullptr) {
    printf("NewLocalNode:  Couldn't reinstantiate the policy for the new kid!\n");
    return nullptr;
  }
  KNAccessPolicy* clonedPolicy = dynamic_cast<KNAccessPolicy*>(clone);
  if (clonedPolicy == nullptr) {
    printf("NewLocalNode:  Clone of policy wasn't an KNAccessPolicy???\n");
    // The failed cast has left `clonedPolicy` null, so after this delete the caller gets null as
    // for the other failures.
    KNDeleteDistributableObject(clone);
  }
  return clonedPolicy;
}

knNodeMessageStream* knNode::StartRemoteChild(const KNNodeSpec& spec, const BMessage& command,
                                              std::string* whyNot) {
  // The child's spec message may name credentials of its own; without them
  // it connects as this node's connection did.
  std::shared_ptr<const knTLSCredentials> credentials =
      knTLSCredentials::FromSpecMessage(spec.GetConstSpecMessage(), whyNot);
  // A null result means two things, told apart by the reason: with text in *whyNot the spec's
  // credentials are unusable and the child is refused, without it the spec names none and this
  // node's are used. The caller must therefore pass *whyNot in empty.
  if (credentials == nullptr && !whyNot->empty()) {
    *whyNot = "its TLS credentials are unusable: " + *whyNot;
    return nullptr;
  }
  if (credentials == nullptr) credentials = tlsCredentials;
  knCallbackConnection* engine = new knCallbackConnection();
  engine->SetTLSCredentials(credentials);
  engine->SetAdvertisedHost(advertisedHost.c_str());
  engine->SetKeepAlive(keepAliveSeconds);
  knConnection* child =
      new knConnection(engine, GetMessenger(), GetID(), GetNextConnectionID(), command, spec,
                       threadPriority, transmissionEncoding, policy->GetDefaultSendQueueLimit());
  if (child->StartThreads()) return child;
  *whyNot = child->GetEngine()->GetCloseReason();
  // The caller prints this reason, so an engine that gives none gets a general one.
  if (whyNot->empty()) *whyNot = "its connection's threads could not be started";
  // Never run, so it is deleted rather than told to quit.
  delete child;
  return nullptr;
}

// Takes ownership of `policy`, also on failure: it is deleted here when its TLS settings are
// unusable, and by the node once there is one. A null policy is replaced by the built-in one. The
// node comes back with its christening queued but not run here.
BLooper* KNCreateRootNode(const BMessenger& replyTarget, KNAccessPolicy* policy) {
  if (policy == nullptr)
    policy = new KNDefaultAccessPolicy(2958, 0, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  // The root has no connection of its own: its policy's TLS settings, when
  // it has them, are its credentials.
  BMessage settings;
  std::string why;
  std::shared_ptr<const knTLSCredentials> credentials;
  if (policy->Archive(&settings, false) == B_OK)
    credentials = knTLSCredentials::FromSettings(settings, &why);
  // Unusable settings end the creation, as going on with null credentials would mean plain TCP. An
  // empty reason means that the policy has no TLS settings, which is no error.
  if (credentials == nullptr && !why.empty()) {
    ::printf("KNCreateRootNode:  Error, TLS: %s\n", why.c_str());
    std::fflush(stdout);
    KNDeleteDistributableObject(policy);
    return nullptr;
  }
  const int32 id = GetNextConnectionID();
  const int32 parentID = GetNextConnectionID();
  // The application's cache root, when one is set, is the root's.
  BMessage specMessage;
  const std::string cacheRoot = KNGetCacheRoot();
  if (!cacheRoot.empty()) specMessage.AddString(KN_NAME_CACHEROOT, cacheRoot.c_str());
  knNode* root = new knNode(replyTarget, parentID, id, BMessage(0),
                            KNNodeSpec("<user code>", specMessage), false, policy);
  root->SetParentIsLocal();
  root->SetTLSCredentials(std::move(credentials));
  BMessage christening(KN_INTERNAL_NODEPATH);
  christening.AddString(KN_NAME_PATH, "/");
  // No sorter is named, as the system sorter is still the default one.
  christening.AddString(KN_NAME_TO, "");
  if (root->PostMessage(&christening) != B_OK) {
    // A looper is ended by Quit() with its lock held, not by delete; the node's destructor then
    // deletes the policy as well.
    if (root->Lock()) root->Quit();
    return nullptr;
  }
  return root;
}
