/*
 * Runs a BLooper's loop in the thread that calls Run, for one application object per process. init
 * claims be_app and be_app_messenger under appMutex, and the destructor gives them up under the
 * same lock. Run refuses an object whose init failed, and deletes nothing when the loop ends.
 */
#include <Application.h>

#include <cstdio>
#include <mutex>

#include "internal/LooperPort.h"
#include "internal/LooperWaitGraph.h"

BApplication* be_app = nullptr;
BMessenger be_app_messenger;

namespace {

std::mutex& appMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

BApplication::BApplication(const char* signature) : BLooper(signature) { init(signature); }

BApplication::BApplication(const char* signature, status_t* error) : BLooper(signature) {
  init(signature);
  if (error != nullptr) *error = fInitStatus;
}

void BApplication::init(const char* signature) {
  if (signature == nullptr || signature[0] == '\0') {
    fInitStatus = B_BAD_VALUE;
    printf("BApplication: an application needs a signature\n");
    return;
  }
  fSignature = signature;
  std::lock_guard<std::mutex> lock(appMutex());
  if (be_app != nullptr) {
    fInitStatus = B_NOT_ALLOWED;
    printf("BApplication: there is an application object already\n");
    return;
  }
  fInitStatus = B_OK;
  be_app = this;
  be_app_messenger = BMessenger(this);
}

BApplication::~BApplication() {
  std::lock_guard<std::mutex> lock(appMutex());
  // An object that failed init with B_NOT_ALLOWED must leave the first application's globals
  // alone.
  if (be_app == this) {
    be_app = nullptr;
    be_app_messenger = BMessenger();
  }
}

status_t BApplication::InitCheck() const { return fInitStatus; }

const char* BApplication::Signature() const { return fSignature.c_str(); }

thread_id BApplication::Run() {
  if (fInitStatus != B_OK) return fInitStatus;
  if (fThread >= 0) return B_ALREADY_RUNNING;
  fThread = find_thread(nullptr);
  // Set before ReadyToRun, so that a Quit called there only sets fTerminating and runLoop then
  // takes no message.
  fPort->SetLooperThread(kits::CurrentThreadKey());
  if (!fPort->QuitRequested()) ReadyToRun();
  runLoop();
  // The object lives on until its creator deletes it, but nobody handles
  // messages any more: senders learn so at once.
  fPort->Close();
  fPort->UnlockAll();
  return fThread;
}

void BApplication::Quit() {
  // From another thread BLooper::Quit would delete an object never Run, which the creator owns.
  if (isLooperThread()) {
    BLooper::Quit();
    return;
  }
  quitFromOutside();
}

void BApplication::ReadyToRun() {}
