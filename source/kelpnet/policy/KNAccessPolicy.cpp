/*
 * Supplies the answers a policy gives unless a subclass overrides them: start and stop hooks do
 * nothing, an accepted session is started, and commands from children are refused. No method here
 * keeps state.
 */
#include "KNAccessPolicy.h"

#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <knSharedConnectionImp.h>

KNAccessPolicy::KNAccessPolicy() {}

KNAccessPolicy::KNAccessPolicy(BMessage* archive) : KNComponent(archive) {}

KNAccessPolicy::~KNAccessPolicy() {}

status_t KNAccessPolicy::Archive(BMessage* archive, bool deep) const {
  return KNComponent::Archive(archive, deep);
}

void KNAccessPolicy::OnServerStartup() {}

void KNAccessPolicy::OnServerShutdown() {}

bool KNAccessPolicy::OnSessionAccepted(KNDirectConnection& session) { return session.Start(); }

void KNAccessPolicy::OnNodeStartup() {}

void KNAccessPolicy::OnNodeShutdown() {}

// Null makes the node clone this policy through its archive, so a subclass that keeps this default
// must archive all the state its clone needs.
KNAccessPolicy* KNAccessPolicy::MakeNodePolicy() { return nullptr; }

int32 KNAccessPolicy::GetDefaultDebugLevel() { return 0; }

int32 KNAccessPolicy::GetDefaultThreadPriority() { return B_NORMAL_PRIORITY; }

int32 KNAccessPolicy::GetDefaultTransmissionEncoding() { return KN_ENCODING_NONE; }

bool KNAccessPolicy::OkayToAcceptCommandFromChild(const BMessage&) { return false; }

int32 KNAccessPolicy::GetDefaultSendQueueLimit() { return knDefaultSendQueueLimit; }

// Empty virtuals that hold places in the vtable; removing or reordering them would shift the slots
// that follow.
void KNAccessPolicy::_KNAccessPolicy3() {}
void KNAccessPolicy::_KNAccessPolicy4() {}
void KNAccessPolicy::_KNAccessPolicy5() {}
void KNAccessPolicy::_KNAccessPolicy6() {}
void KNAccessPolicy::_KNAccessPolicy7() {}
void KNAccessPolicy::_KNAccessPolicy8() {}
