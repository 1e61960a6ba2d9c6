#include "PennantWorker.h"

#include <Message.h>
#include <OS.h>

#include <DemoDefs.h>

#include <cstdio>
#include <cstdlib>

#include "PennantWindow.h"

namespace {

// How this member names itself and its add-on files, and what it prints.
const kdWorkerTexts kTexts = {
    "PennantWorker",
    "PennantWorker %Li",
    "add-ons/x86/PennantWorker",
    "add-ons/ppc/PennantWorker",
    "PennantWorker::GetAddOnSpec:  Error adding intel PennantWorker flavor 'add-ons/x86/PennantWorker'\n",
    "PennantWorker::GetAddOnSpec:  Error adding powerpc PennantWorker flavor 'add-ons/ppc/PennantWorker'\n",
    "PennantWorker: Warning, couldn't send the 'I'm closing' BMessage!\n",
    "PennantWorker [%s]:  Unknown BMessage received, listing follows:\n",
};

// Every worker built from an archive waves a grid of this many points each
// way, whatever the archive says.
const int32 kArchivedGridSide = 30;

// The grid side the archive holds is read only to say when it is missing.
void ReadGridSide(BMessage* archive, const char* field, const char* missing) {
  int32 side;
  if (archive == nullptr || archive->FindInt32(field, &side) != B_OK) fputs(missing, stdout);
}

}  // namespace

PennantWorker::PennantWorker(const char* name, int32 columns, int32 rows)
    : kdDrawingWorker(kTexts, name), fColumns(columns), fRows(rows) {}

PennantWorker::PennantWorker(BMessage* archive)
    : kdDrawingWorker(kTexts, archive), fColumns(kArchivedGridSide), fRows(kArchivedGridSide) {
  std::srand(static_cast<unsigned>(system_time() % 32767));
  ReadGridSide(archive, KD_NAME_COLUMNS, "PennantWorker:  Error getting fwwWidth!\n");
  ReadGridSide(archive, KD_NAME_ROWS, "PennantWorker:  Error getting fwwHeight!\n");
}

PennantWorker::~PennantWorker() { Stop(); }

BArchivable* PennantWorker::Instantiate(BMessage* archive) {
  if (!validate_instantiation(archive, kTexts.className)) return nullptr;
  return new PennantWorker(archive);
}

status_t PennantWorker::Archive(BMessage* into, bool deep) const {
  const status_t status = kdDrawingWorker::Archive(into, deep);
  if (status == B_OK) {
    into->AddInt32(KD_NAME_COLUMNS, fColumns);
    into->AddInt32(KD_NAME_ROWS, fRows);
  }
  return status;
}

kdDrawingWindow* PennantWorker::CreateWindow(BRect frame, const BMessenger& worker) {
  return new PennantWindow(frame, GetName(), worker, fColumns, fRows);
}

B_EXPORT_INSTANTIATION(PennantWorker)
