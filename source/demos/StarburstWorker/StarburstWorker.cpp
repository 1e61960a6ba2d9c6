/*
 * Joins StarburstWindow to the shared worker base, which gets its texts, its way back from an
 * archive and its window from here.
 */
#include "StarburstWorker.h"

#include <Message.h>

#include "StarburstWindow.h"

namespace {
// How this member names itself and its add-on files, and what it prints.
const kdWorkerTexts kTexts = {
    "StarburstWorker",
    "StarburstWorker %Li",
    "add-ons/x86/StarburstWorker",
    "add-ons/ppc/StarburstWorker",
    "StarburstWorker::GetAddOnSpec:  Error adding intel StarburstWorker flavor 'add-ons/x86/StarburstWorker'\n",
    "StarburstWorker::GetAddOnSpec:  Error adding powerpc StarburstWorker flavor 'add-ons/ppc/StarburstWorker'\n",
    "StarburstWorker: Warning, couldn't send the 'I'm closing' BMessage!\n",
    "StarburstWorker [%s]:  Unknown BMessage received, listing follows:\n",
};
}  // namespace

StarburstWorker::StarburstWorker(const char* name) : kdDrawingWorker(kTexts, name) {}

StarburstWorker::StarburstWorker(BMessage* archive) : kdDrawingWorker(kTexts, archive) {}

// Stop() belongs in this destructor: in the base one, CreateWindow would no longer resolve to this
// class.
StarburstWorker::~StarburstWorker() { Stop(); }

BArchivable* StarburstWorker::Instantiate(BMessage* archive) {
  // The check comes before construction, so an archive of another class leaves no object behind;
  // otherwise the caller owns the new one.
  if (!validate_instantiation(archive, kTexts.className)) return nullptr;
  return new StarburstWorker(archive);
}

kdDrawingWindow* StarburstWorker::CreateWindow(BRect frame, const BMessenger& worker) {
  return new StarburstWindow(frame, GetName(), worker);
}

B_EXPORT_INSTANTIATION(StarburstWorker)
