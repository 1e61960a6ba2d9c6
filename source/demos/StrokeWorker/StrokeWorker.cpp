/*
 * Gives the shared worker base its StrokeWorker parts: the texts, the rebuilding from an archive
 * and the window to draw in.
 */
#include "StrokeWorker.h"

#include <Message.h>

#include "StrokeWindow.h"

namespace {
// How this member names itself and its add-on files, and what it prints.
const kdWorkerTexts kTexts = {
    "StrokeWorker",
    "StrokeWorker %Li",
    "add-ons/x86/StrokeWorker",
    "add-ons/ppc/StrokeWorker",
    "StrokeWorker::GetAddOnSpec:  Error adding intel StrokeWorker flavor 'add-ons/x86/StrokeWorker'\n",
    "StrokeWorker::GetAddOnSpec:  Error adding powerpc StrokeWorker flavor 'add-ons/ppc/StrokeWorker'\n",
    "StrokeWorker: Warning, couldn't send the 'I'm closing' BMessage!\n",
    "StrokeWorker [%s]:  Unknown BMessage received, listing follows:\n",
};
}  // namespace

StrokeWorker::StrokeWorker(const char* name) : kdDrawingWorker(kTexts, name) {}

StrokeWorker::StrokeWorker(BMessage* archive) : kdDrawingWorker(kTexts, archive) {}

// Ends the work while this object is still a StrokeWorker, before the base part is destroyed on
// its own.
StrokeWorker::~StrokeWorker() { Stop(); }

BArchivable* StrokeWorker::Instantiate(BMessage* archive) {
  if (!validate_instantiation(archive, kTexts.className)) return nullptr;
  return new StrokeWorker(archive);
}

kdDrawingWindow* StrokeWorker::CreateWindow(BRect frame, const BMessenger& worker) {
  // GetName() serves as the window's title; the new window is not kept here because it deletes
  // itself on quitting.
  return new StrokeWindow(frame, GetName(), worker);
}

B_EXPORT_INSTANTIATION(StrokeWorker)
