/*
 * Remembers which node a component is attached to and answers questions about it through the host
 * functions, giving an empty messenger or null text while the pointer is null.
 */
#include "KNComponent.h"

#include "knComponentHost.h"

KNComponent::KNComponent() : attachedNode(nullptr) {}

// The node pointer is not archived, so a rebuilt component has no node until setNode is called.
KNComponent::KNComponent(BMessage* archive)
    : KNDistributableObject(archive), attachedNode(nullptr) {}

KNComponent::~KNComponent() {}

status_t KNComponent::Archive(BMessage* into, bool deep) const {
  return KNDistributableObject::Archive(into, deep);
}

void KNComponent::setNode(knNode* node) { attachedNode = node; }

BMessenger KNComponent::GetNodeMessenger() const {
  return attachedNode != nullptr ? knHostMessenger(attachedNode) : BMessenger();
}

const char* KNComponent::GetNodePath() const {
  return attachedNode != nullptr ? knHostPath(attachedNode) : nullptr;
}

const char* KNComponent::GetNodeName() const {
  return attachedNode != nullptr ? knHostName(attachedNode) : nullptr;
}

knNode* KNComponent::getNode() const { return attachedNode; }

void KNComponent::_KNComponent1() {}
void KNComponent::_KNComponent2() {}
void KNComponent::_KNComponent3() {}
void KNComponent::_KNComponent4() {}
