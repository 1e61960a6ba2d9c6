// An add-on for the loader and worker tests: one worker class, plus a class
// that is archivable but not distributable. When the program that loads it
// exports the counters knTestAddOnLoads and knTestAddOnUnloads, the image
// counts its own loads and unloads there.
#include <KNFileSpec.h>
#include <KNWorker.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <dlfcn.h>

#include <string>

#include "TestWorkerProtocol.h"

namespace {

void Count(const char* counterName) {
  if (int* counter = static_cast<int*>(dlsym(RTLD_DEFAULT, counterName))) ++*counter;
}

struct ImageCounter {
  ImageCounter() { Count("knTestAddOnLoads"); }
  ~ImageCounter() { Count("knTestAddOnUnloads"); }
} imageCounter;

}  // namespace

// Answers every message that carries a looper to reply to with a message
// naming the worker, its id, its node path and the thread it ran in.
class TestWorker : public KNWorker {
 public:
  explicit TestWorker(BMessage* archive)
      : KNWorker(archive),
        fName(archive->FindString(testworker::kName) != nullptr
                  ? archive->FindString(testworker::kName)
                  : "TestWorker") {}
  ~TestWorker() override { Stop(); }

  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "TestWorker")) return nullptr;
    return new TestWorker(archive);
  }

  status_t Archive(BMessage* into, bool deep = true) const override {
    const status_t result = KNWorker::Archive(into, deep);
    if (result != B_OK) return result;
    return into->AddString(testworker::kName, fName.c_str());
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNWorker::GetAddOnSpec(spec);
    if (result != B_OK) return result;
    spec.AddFlavor(KNFlavor("add-ons/x86/TestWorker", KN_ARCHITECTURE_X86, true));
    spec.AddFlavor(KNFlavor("add-ons/ppc/TestWorker", KN_ARCHITECTURE_PPC, true));
    return B_OK;
  }

  const char* GetName() const override { return fName.c_str(); }

  bool IsInterestedIn(BMessage* message) override { return message->what != testworker::kBoring; }

  void MessageReceived(BMessage* message) override {
    void* replyTo = nullptr;
    if (message->FindPointer(testworker::kReplyTo, &replyTo) != B_OK) return;
    BMessage echo(testworker::kEcho);
    echo.AddString("worker", fName.c_str());
    echo.AddInt32("id", GetId());
    echo.AddInt32("thread", find_thread(nullptr));
    if (const char* path = GetNodePath()) echo.AddString("nodePath", path);
    BMessenger(static_cast<BLooper*>(replyTo)).SendMessage(&echo);
  }

 private:
  const std::string fName;
};

B_EXPORT_INSTANTIATION(TestWorker)

// Archivable, yet not a distributable object: the loader must refuse it.
class TestPlainArchivable : public BArchivable {
 public:
  explicit TestPlainArchivable(BMessage* archive) : BArchivable(archive) {}
  static BArchivable* Instantiate(BMessage* archive) { return new TestPlainArchivable(archive); }
};

B_EXPORT_INSTANTIATION(TestPlainArchivable)
