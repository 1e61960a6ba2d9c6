// The node process: one node, connected back to its parent.
#include "NodeApplication.h"

#include <KNAccessPolicy.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <knConnection.h>
#include <knNode.h>
#include <knStraightConnection.h>
#include <knTLSCredentials.h>

#include <cstdio>
#include <string>

namespace {

// The policy the archive describes: its add-on's class when it names an
// add-on flavor, else the default policy. Null after printing why.
KNAccessPolicy* MakeNodePolicy(BMessage& archive) {
  KNFileSpec addOnSpec;
  // An add-on spec that is present but lists no flavors counts as no add-on, because there is no
  // class to create from it.
  if (archive.FindFlat(KN_NAME_ADDONSPEC, &addOnSpec) != B_OK || addOnSpec.CountFlavors() == 0)
    return new KNDefaultAccessPolicy(&archive);
  KNDistributableObject* object = KNCreateDistributableObject(BMessage(archive));
  if (object == nullptr) return nullptr;
  KNAccessPolicy* policy = dynamic_cast<KNAccessPolicy*>(object);
  // The object exists but is of another class: it is deleted here, and the null cast result is
  // what the caller gets.
  if (policy == nullptr) {
    std::printf("Error, policy object wasn't an KNAccessPolicy!\n");
    KNDeleteDistributableObject(object);
  }
  return policy;
}

}  // namespace

NodeApplication::NodeApplication(const BMessage& startupMessage)
    : BApplication("application/x-vnd.Tarvik-KelpnetNode"),
      parentConnection(nullptr),
      node(nullptr) {
  if (!BuildNode(startupMessage)) {
    std::printf("Error starting the new node, aborting!\n");
    // The message loop is not running yet, so the request waits in the queue until Run() reads it.
    PostMessage(B_QUIT_REQUESTED);
  }
}

NodeApplication::~NodeApplication() {
  // Either looper may have quit and deleted itself already, so the raw pointer is used only after
  // its messenger has locked it. Quit() needs that lock and deletes the looper, so no unlock
  // follows.
  if (node != nullptr && knLockLooper(nodeMessenger, node)) node->Quit();
  if (parentConnection != nullptr && knLockLooper(connectionMessenger, parentConnection))
    parentConnection->Quit();
}

// Everything that can be refused is checked before the loopers are created, so those early returns
// leave both pointers null and the destructor skips them.
bool NodeApplication::BuildNode(const BMessage& startupMessage) {
  BMessage policyArchive;
  if (startupMessage.FindMessage(KN_NAME_POLICY, &policyArchive) != B_OK) {
    std::printf("No KN_NAME_POLICY in startup message!\n");
    return false;
  }
  KNNodeSpec callback;
  if (startupMessage.FindFlat(KN_NAME_CALLBACKSPEC, &callback) != B_OK) {
    std::printf("No KN_NAME_CALLBACKSPEC in startup message!\n");
    return false;
  }
  // The server's own TLS settings travel in its archive, whatever policy
  // it runs: the node calls back, and connects onward, as the server
  // accepts.
  std::string why;
  std::shared_ptr<const knTLSCredentials> credentials =
      knTLSCredentials::FromSettings(policyArchive, &why);
  // Null credentials with an empty reason mean that no TLS was asked for, and the node goes on
  // without it; a reason means unusable settings, which stop the start.
  if (credentials == nullptr && !why.empty()) {
    std::printf("KelpnetNode:  Error, TLS: %s\n", why.c_str());
    return false;
  }
  KNAccessPolicy* policy = MakeNodePolicy(policyArchive);
  if (policy == nullptr) return false;

  const int32 nodeID = GetNextConnectionID();
  const int32 connectionID = GetNextConnectionID();
  knStraightConnection* engine = new knStraightConnection();
  engine->SetKeepAlive(KNDefaultAccessPolicy::KeepAliveSecondsOf(policy));
  engine->SetTLSCredentials(credentials);
  // The connection and the node each need the other's messenger. The connection is built first
  // with an empty one, and SetReplyTarget fills it in once the node exists.
  parentConnection =
      new knConnection(engine, BMessenger(), -1, connectionID, BMessage(0), callback,
                       policy->GetDefaultThreadPriority(), policy->GetDefaultTransmissionEncoding(),
                       policy->GetDefaultSendQueueLimit());
  node = new knNode(parentConnection->GetMessenger(), connectionID, nodeID, BMessage(0), callback,
                    true, policy);
  node->SetTLSCredentials(credentials);
  parentConnection->SetReplyTarget(node->GetMessenger());
  node->SetParentConnection(engine->ShareCounters(), callback,
                            policy->GetDefaultTransmissionEncoding());
  node->SetReplyInlet(parentConnection->GetInlet());
  // Taken before any thread starts, so that the destructor can reach both loopers even when
  // StartThreads fails.
  connectionMessenger = parentConnection->GetMessenger();
  nodeMessenger = node->GetMessenger();

  if (!parentConnection->StartThreads()) {
    std::printf("Error starting connection threads, aborting!\n");
    return false;
  }
  // From here each looper runs on its own thread and may delete itself, so neither pointer may be
  // used again without a lock through its messenger.
  parentConnection->Run();
  node->Run();
  return true;
}
