/*
 * Supplies what sets this worker apart from the shared base: its texts, its rebuilding from an
 * archive and its window.
 */
#include "OvalWorker.h"

#include <Message.h>

#include "OvalWindow.h"

namespace {
// How this member names itself and its add-on files, and what it prints.
const kdWorkerTexts kTexts = {
    "OvalWorker",
    "OvalWorker %Li",
    "add-ons/x86/OvalWorker",
    "add-ons/ppc/OvalWorker",
    "OvalWorker::GetAddOnSpec:  Error adding intel OvalWorker flavor 'add-ons/x86/OvalWorker'\n",
    "OvalWorker::GetAddOnSpec:  Error adding powerpc OvalWorker flavor 'add-ons/ppc/OvalWorker'\n",
    "OvalWorker: Warning, couldn't send the 'I'm closing' BMessage!\n",
    "OvalWorker [%s]:  Unknown BMessage received, listing follows:\n",
};
}  // namespace

OvalWorker::OvalWorker(const char* name) : kdDrawingWorker(kTexts, name) {}

OvalWorker::OvalWorker(BMessage* archive) : kdDrawingWorker(kTexts, archive) {}

// The worker is stopped before its derived part is gone, since a later virtual call could not
// reach CreateWindow here.
OvalWorker::~OvalWorker() { Stop(); }

BArchivable* OvalWorker::Instantiate(BMessage* archive) {
  if (!validate_instantiation(archive, kTexts.className)) return nullptr;
  return new OvalWorker(archive);
}

kdDrawingWindow* OvalWorker::CreateWindow(BRect frame, const BMessenger& worker) {
  // The worker's name becomes the title; the window deletes itself when it quits.
  return new OvalWindow(frame, GetName(), worker);
}

B_EXPORT_INSTANTIATION(OvalWorker)
