/*
 * Supplies the defaults a routing subclass inherits: messages pass unrewritten and no worker is
 * refused, while the two node-level decisions stay pure virtual.
 */
#include "KNSorter.h"

KNSorter::KNSorter() {}

KNSorter::KNSorter(BMessage* archive) : KNComponent(archive) {}

KNSorter::~KNSorter() {}

status_t KNSorter::Archive(BMessage* into, bool deep) const {
  return KNComponent::Archive(into, deep);
}

void KNSorter::BeforeMessageRelay(BMessage&) {}

void KNSorter::BeforeLocalMessageDistribute(BMessage&) {}

bool KNSorter::DoesMessageGoToWorker(BMessage&, const char*) { return true; }

void KNSorter::_KNSorter1() {}
void KNSorter::_KNSorter2() {}
void KNSorter::_KNSorter3() {}
void KNSorter::_KNSorter4() {}
