/*
 * Ties BoxWindow to the shared worker code: it supplies the texts, rebuilds a worker from an
 * archive and opens the window.
 */
#include "BoxWorker.h"

#include <Message.h>

#include "BoxWindow.h"

namespace {
// How this member names itself and its add-on files, and what it prints.
const kdWorkerTexts kTexts = {
    "BoxWorker",
    "BoxWorker %Li",
    "add-ons/x86/BoxWorker",
    "add-ons/ppc/BoxWorker",
    "BoxWorker::GetAddOnSpec:  Error adding intel BoxWorker flavor 'add-ons/x86/BoxWorker'\n",
    "BoxWorker::GetAddOnSpec:  Error adding powerpc BoxWorker flavor 'add-ons/ppc/BoxWorker'\n",
    "BoxWorker: Warning, couldn't send the 'I'm closing' BMessage!\n",
    "BoxWorker [%s]:  Unknown BMessage received, listing follows:\n",
};
}  // namespace

BoxWorker::BoxWorker(const char* name) : kdDrawingWorker(kTexts, name) {}

BoxWorker::BoxWorker(BMessage* archive) : kdDrawingWorker(kTexts, archive) {}

// Stop() runs here, before the base destructor, while CreateWindow still resolves to this class.
BoxWorker::~BoxWorker() { Stop(); }

BArchivable* BoxWorker::Instantiate(BMessage* archive) {
  // The class name in the archive must be the one in kTexts, or nothing is built.
  if (!validate_instantiation(archive, kTexts.className)) return nullptr;
  return new BoxWorker(archive);
}

kdDrawingWindow* BoxWorker::CreateWindow(BRect frame, const BMessenger& worker) {
  return new BoxWindow(frame, GetName(), worker);
}

B_EXPORT_INSTANTIATION(BoxWorker)
