/*
 * Ties one window to one worker. Both constructors only queue a message to the worker itself, so
 * CreateWindow runs later on the looper and not during construction, when the subclass's version
 * could not be called yet. Tempo and to-front requests are applied to the window under its lock;
 * the window's figures and its closing come back as messages, to be passed on or turned into a
 * quit. A shown window may delete itself at any moment, so from then on fWindow is dereferenced
 * only after LockTarget succeeds.
 */
#include "kdDrawingWorker.h"

#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Screen.h>

#include <cstdio>

#include "DemoDefs.h"
#include "kdDemoRandom.h"
#include "kdDrawingWindow.h"

namespace {

std::string FallbackName(const kdWorkerTexts& texts) {
  char name[128];
  snprintf(name, sizeof(name), texts.fallbackNameFormat, static_cast<long long>(system_time()));
  return name;
}

// Falls back both when there is no archive and when the archive holds no name; an empty name in
// the archive is kept.
std::string NameFrom(const kdWorkerTexts& texts, BMessage* archive) {
  const char* name = archive != nullptr ? archive->FindString(KD_NAME_NAME) : nullptr;
  return name != nullptr ? std::string(name) : FallbackName(texts);
}

void OpenWindowLater(const BMessenger& self) {
  BMessage open(KD_OPEN_WINDOW);
  self.SendMessage(&open);
}

}  // namespace

kdDrawingWorker::kdDrawingWorker(const kdWorkerTexts& texts, const char* name)
    : fTexts(texts), fName(name != nullptr ? name : ""), fWindow(nullptr), fWindowThread(-1) {
  OpenWindowLater(GetMessenger());
}

kdDrawingWorker::kdDrawingWorker(const kdWorkerTexts& texts, BMessage* archive)
    : KNWorker(archive),
      fTexts(texts),
      fName(NameFrom(texts, archive)),
      fWindow(nullptr),
      fWindowThread(-1) {
  OpenWindowLater(GetMessenger());
}

kdDrawingWorker::~kdDrawingWorker() {
  // Must come first: once the looper has ended, no handler can open a window or change fWindow
  // while the steps below use it.
  Stop();
  if (GetNodePath() != nullptr) ReportGone();
  CloseWindow();
}

status_t kdDrawingWorker::Archive(BMessage* into, bool deep) const {
  const status_t status = KNWorker::Archive(into, deep);
  if (status == B_OK) into->AddString(KD_NAME_NAME, fName.c_str());
  return status;
}

status_t kdDrawingWorker::GetAddOnSpec(KNFileSpec& spec) const {
  const status_t status = KNDistributableObject::GetAddOnSpec(spec);
  if (status != B_OK) return status;
  const struct {
    const char* path;
    uint32 bits;
    const char* error;
  } flavors[] = {
      {fTexts.intelAddOn, KN_ARCHITECTURE_X86, fTexts.intelFlavorError},
      {fTexts.powerpcAddOn, KN_ARCHITECTURE_PPC, fTexts.powerpcFlavorError},
  };
  for (const auto& flavor : flavors) {
    const KNFlavor addOn(flavor.path, flavor.bits, true);
    // On an x86 machine the PowerPC flavor is foreign and is skipped when its InitCheck fails,
    // while the x86 one goes to AddFlavor regardless, whose error ends the call. On PowerPC the
    // roles swap.
    const bool foreign = (flavor.bits & KNGetArchitectureBits()) == 0;
    if (foreign && addOn.InitCheck() != B_OK) continue;
    const status_t added = spec.AddFlavor(addOn);
    if (added != B_OK) {
      fputs(flavor.error, stdout);
      return added;
    }
  }
  return B_OK;
}

const char* kdDrawingWorker::GetName() const { return fName.c_str(); }

bool kdDrawingWorker::IsInterestedIn(BMessage* message) {
  return message->what == KD_SET_TEMPO || message->what == KD_TO_FRONT;
}

void kdDrawingWorker::MessageReceived(BMessage* message) {
  switch (message->what) {
    case KD_SET_TEMPO:
      SetWindowTempo(message);
      break;
    case KD_WINDOW_CLOSED:
      WindowClosed();
      break;
    case KD_OPEN_WINDOW:
      OpenWindow();
      break;
    case KD_TO_FRONT:
      WindowToFront();
      break;
    case KD_STAT:
      ForwardStat(message);
      break;
    default:
      PrintUnknown(message);
      break;
  }
}

void kdDrawingWorker::OpenWindow() {
  // fWindow is not cleared when the window goes, so a second KD_OPEN_WINDOW does nothing, even
  // after the window was closed.
  if (fWindow != nullptr) return;
  const BRect frame = kdRandomWindowFrame(BScreen().Frame());
  fWindow = CreateWindow(frame, GetMessenger());
  // Made before Show, because a shown window can be closed and deleted, and fWindow might then no
  // longer be valid to build a messenger from.
  fWindowMessenger = BMessenger(fWindow);
  fWindow->Show();
  // Fails if the window is already gone; fWindowThread then stays -1 and CloseWindow has no thread
  // to wait for.
  if (fWindowMessenger.LockTarget()) {
    fWindowThread = fWindow->Thread();
    fWindow->Unlock();
  }
}

void kdDrawingWorker::SetWindowTempo(BMessage* message) {
  int32 tempo;
  if (message->FindInt32(KD_NAME_TEMPO, &tempo) != B_OK) return;
  if (fWindow == nullptr || !fWindowMessenger.LockTarget()) return;
  fWindow->SetTempo(tempo);
  fWindow->Unlock();
}

void kdDrawingWorker::WindowToFront() {
  if (fWindow == nullptr || !fWindowMessenger.LockTarget()) return;
  fWindow->Activate(true);
  fWindow->Unlock();
}

// Sends on the very message it was given, so the count that the reporter put in travels along with
// the fields added here.
void kdDrawingWorker::ForwardStat(BMessage* message) {
  message->AddString(KN_NAME_TO, KD_PATH_TO_APPLICATION);
  // Signed like KD_WORKER_GONE, so that the application can tell whose
  // figures these are.
  if (const char* path = GetNodePath()) message->AddString(KN_NAME_FROM, path);
  message->AddString(KD_NAME_WORKER_NAME, fName.c_str());
  GetNodeMessenger().SendMessage(message);
}

void kdDrawingWorker::WindowClosed() {
  if (GetMessenger().SendMessage(B_QUIT_REQUESTED) != B_OK) fputs(fTexts.closingWarning, stdout);
}

void kdDrawingWorker::ReportGone() {
  BMessage gone(KD_WORKER_GONE);
  gone.AddString(KN_NAME_TO, KD_PATH_TO_APPLICATION);
  gone.AddString(KN_NAME_FROM, GetNodePath());
  gone.AddString(KD_NAME_WORKER_NAME, fName.c_str());
  GetNodeMessenger().SendMessage(&gone);
}

void kdDrawingWorker::CloseWindow() {
  if (fWindow == nullptr) return;
  if (fWindowMessenger.LockTarget()) {
    fWindow->QuitAndWait();
    return;
  }
  // Closed by the user: its thread may still be finishing window code, which
  // must not outlive the worker (its add-on may be unloaded next).
  if (fWindowThread >= 0) {
    status_t exitValue;
    wait_for_thread(fWindowThread, &exitValue);
  }
}

void kdDrawingWorker::PrintUnknown(BMessage* message) const {
  printf(fTexts.unknownMessage, fName.c_str());
  message->PrintToStream();
}
