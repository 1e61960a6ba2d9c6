// The server tests' worker: answers pings from wherever it runs, so a test
// sees messages travel from a node process back to the application.
#include <KNFileSpec.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <unistd.h>

#include <string>

#include "ServerTestProtocol.h"

// Loads update the counters silently, and a later ping reads them out, so a test sends its loads
// first and learns their count and order from one pong.
class ServerTestWorker : public KNWorker {
 public:
  // An archive without a name gives the default one. The name is copied into a std::string, so it
  // does not point into the archive.
  explicit ServerTestWorker(BMessage* archive)
      : KNWorker(archive),
        name(archive->FindString(servertest::kName) != nullptr
                 ? archive->FindString(servertest::kName)
                 : "ServerTestWorker") {}
  // Stop() has to run here, while the name and the counters still exist; by the time the base
  // class's destructor runs they are gone.
  ~ServerTestWorker() override { Stop(); }

  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "ServerTestWorker")) return nullptr;
    return new ServerTestWorker(archive);
  }

  // Writes the name under the field the constructor reads, so a worker instantiated from this
  // archive keeps it.
  status_t Archive(BMessage* into, bool deep = true) const override {
    const status_t result = KNWorker::Archive(into, deep);
    if (result != B_OK) return result;
    return into->AddString(servertest::kName, name.c_str());
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNWorker::GetAddOnSpec(spec);
    if (result != B_OK) return result;
    return spec.AddFlavor(KNFlavor(servertest::kWorkerAddOn, KN_ARCHITECTURE_X86, true));
  }

  const char* GetName() const override { return name.c_str(); }

  bool IsInterestedIn(BMessage* message) override {
    return message->what == servertest::kPing || message->what == servertest::kLoad ||
           message->what == servertest::kForward;
  }

  // Whatever is neither a forward nor a load is treated as a ping, which relies on
  // IsInterestedIn() admitting just the three codes.
  void MessageReceived(BMessage* message) override {
    if (message->what == servertest::kForward) {
      BMessage forwarded;
      if (message->FindMessage(servertest::kMessage, &forwarded) == B_OK)
        GetNodeMessenger().SendMessage(&forwarded);
      return;
    }
    if (message->what == servertest::kLoad) {
      Load(*message);
      return;
    }
    const char* replyTo = message->FindString(servertest::kReplyTo);
    BMessage pong(servertest::kPong);
    pong.AddString(KN_NAME_TO, replyTo != nullptr ? replyTo : "/..");
    pong.AddString(servertest::kWorker, name.c_str());
    if (const char* path = GetNodePath()) pong.AddString(servertest::kNodePath, path);
    pong.AddInt32(servertest::kPid, static_cast<int32>(getpid()));
    int32 seq;
    // A ping without a number gets a pong without one, rather than an uninitialised value.
    if (message->FindInt32(servertest::kSeq, &seq) == B_OK) pong.AddInt32(servertest::kSeq, seq);
    pong.AddInt32(servertest::kLoads, loads);
    pong.AddInt32(servertest::kMisordered, misordered);
    const void* payload;
    ssize_t size;
    if (message->FindData(servertest::kPayload, B_RAW_TYPE, &payload, &size) == B_OK)
      pong.AddData(servertest::kPayload, B_RAW_TYPE, payload, size);
    GetNodeMessenger().SendMessage(&pong);
  }

 private:
  void Load(const BMessage& load) {
    int32 seq;
    if (load.FindInt32(servertest::kSeq, &seq) == B_OK) {
      // Counting resumes from the number that came, so one gap counts once: 0, 1, 3, 4 gives
      // misordered 1, because 3 sets nextSeq to 4.
      if (seq != nextSeq) misordered++;
      nextSeq = seq + 1;
    }
    loads++;
    int32 work;
    // Sleeps in the thread that handles the messages, so those behind this load have to wait.
    if (load.FindInt32(servertest::kWork, &work) == B_OK && work > 0) snooze(work);
  }

  const std::string name;
  // The looper thread's.
  int32 loads = 0;
  int32 misordered = 0;
  int32 nextSeq = 0;
};

B_EXPORT_INSTANTIATION(ServerTestWorker)
