#include "KNComponent.h"

#include "knComponentHost.h"

KNComponent::KNComponent() : fNode(nullptr) {}

KNComponent::KNComponent(BMessage* archive) : KNDistributableObject(archive), fNode(nullptr) {}

KNComponent::~KNComponent() {}

status_t KNComponent::Archive(BMessage* into, bool deep) const {
  return KNDistributableObject::Archive(into, deep);
}

void KNComponent::setNode(knNode* node) { fNode = node; }

BMessenger KNComponent::GetNodeMessenger() const {
  return fNode != nullptr ? knHostMessenger(fNode) : BMessenger();
}

const char* KNComponent::GetNodePath() const {
  return fNode != nullptr ? knHostPath(fNode) : nullptr;
}

const char* KNComponent::GetNodeName() const {
  return fNode != nullptr ? knHostName(fNode) : nullptr;
}

knNode* KNComponent::getNode() const { return fNode; }

void KNComponent::_KNComponent1() {}
void KNComponent::_KNComponent2() {}
void KNComponent::_KNComponent3() {}
void KNComponent::_KNComponent4() {}
