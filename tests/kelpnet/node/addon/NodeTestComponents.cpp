// The components the node tests ship to their trees: a worker that reports
// what reaches it, a sorter that sends everything down and keeps it too, and
// a distributable object that is no component.
#include <KNFileSpec.h>
#include <KNSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include <string>

#include "../NodeTestProtocol.h"

namespace {

// Returns a copy, so the name outlives the archive; without a name in the archive, the caller's
// fallback is used.
std::string NameFrom(const BMessage* archive, const char* fallback) {
  const char* name = archive->FindString(nodetest::kName);
  return name != nullptr ? name : fallback;
}

// The archive carries the looper's bare address, which means something only inside the process
// that wrote it, and the looper must still exist when this runs. Without the field the messenger
// is invalid and sends through it fail, so the component reports to nobody.
BMessenger ReporterFrom(const BMessage* archive) {
  void* reporter = nullptr;
  if (archive->FindPointer(nodetest::kReporter, &reporter) != B_OK) return BMessenger();
  return BMessenger(static_cast<BLooper*>(reporter));
}

// The flavor shared by the three classes here: this add-on's file, for x86.
status_t AddOurFlavor(KNFileSpec& spec) {
  return spec.AddFlavor(KNFlavor(nodetest::kAddOnFile, KN_ARCHITECTURE_X86, true));
}

}  // namespace

class NodeTestWorker : public KNWorker {
 public:
  explicit NodeTestWorker(BMessage* archive)
      : KNWorker(archive),
        fName(NameFrom(archive, "NodeTestWorker")),
        fReporter(ReporterFrom(archive)),
        fBursts(0) {}

  ~NodeTestWorker() override {
    // Stop comes first, while the members still exist; left to the base destructor, it would run
    // after fName and fReporter are gone. The report that follows tells a test that this worker
    // has ended.
    Stop();
    BMessage gone(nodetest::kGone);
    AddIdentity(&gone);
    fReporter.SendMessage(&gone);
  }

  static BArchivable* Instantiate(BMessage* archive) {
    // Yields null for an archive of another class; otherwise the caller receives a new object.
    if (!validate_instantiation(archive, "NodeTestWorker")) return nullptr;
    return new NodeTestWorker(archive);
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    // The base class fills in its part first, and its error is returned as it is, without adding
    // the flavor.
    const status_t result = KNWorker::GetAddOnSpec(spec);
    return result != B_OK ? result : AddOurFlavor(spec);
  }

  const char* GetName() const override { return fName.c_str(); }

  // Decides whether a message is delivered, and can hold up whoever asks. For kHoldNode it reports
  // first, so a test knows the wait is starting, then waits at the gate and declines the message.
  // kBoring is declined at once; other messages are accepted.
  bool IsInterestedIn(BMessage* message) override {
    if (message->what == nodetest::kHoldNode) {
      Report(nodetest::kNodeHeld, message);
      int32 gate;
      if (message->FindInt32(nodetest::kGate, &gate) == B_OK) acquire_sem(gate);
      return false;
    }
    return message->what != nodetest::kBoring;
  }

  void MessageReceived(BMessage* message) override {
    switch (message->what) {
      case nodetest::kBurst: {
        fBursts++;
        // Up to the application, while the node may be posting the next
        // burst message to this worker.
        BMessage echo(nodetest::kEcho);
        echo.AddString(KN_NAME_TO, "/..");
        // Goes through the node, so the echo travels the tree: "/.." leads to the root and one
        // step above it.
        GetNodeMessenger().SendMessage(&echo);
        return;
      }
      // Queued behind the bursts that arrived earlier, so the count includes them. The answer goes
      // straight to the reporter and doesn't pass through the tree.
      case nodetest::kCountQuery: {
        BMessage count(nodetest::kCount);
        AddIdentity(&count);
        count.AddInt32(nodetest::kCountField, fBursts);
        fReporter.SendMessage(&count);
        return;
      }
      case nodetest::kForward: {
        BMessage forwarded;
        // Sends the nested message into the tree at this worker's node; a request without one does
        // nothing.
        if (message->FindMessage(nodetest::kMessage, &forwarded) == B_OK)
          GetNodeMessenger().SendMessage(&forwarded);
        return;
      }
      case nodetest::kQuitYourself:
        // Sent as a message, so that quitting happens after this handler has returned.
        GetMessenger().SendMessage(B_QUIT_REQUESTED);
        return;
      case nodetest::kBlock: {
        // Reported before the wait, since a test needs to know the worker is busy while the gate
        // is closed. Without a gate field it goes straight on to the second report.
        Report(nodetest::kBlocked, message);
        int32 gate;
        if (message->FindInt32(nodetest::kGate, &gate) == B_OK) acquire_sem(gate);
        // Touches every member after the wait: the worker must still be whole.
        fName += "";
        Report(nodetest::kUnblocked, message);
        return;
      }
      default:
        // Whatever has no case above is reported as delivered; this is what the routing tests
        // count.
        Report(nodetest::kReport, message);
        return;
    }
  }

 private:
  void AddIdentity(BMessage* report) const {
    report->AddString(nodetest::kWorker, fName.c_str());
    // A worker without a node path leaves the field out.
    if (const char* path = GetNodePath()) report->AddString(nodetest::kNodePath, path);
  }

  void Report(uint32 what, const BMessage* message) {
    BMessage report(what);
    AddIdentity(&report);
    // The report has a code of its own, so the code of the message it describes travels in a
    // field.
    report.AddInt32(nodetest::kCode, static_cast<int32>(message->what));
    int32 serial;
    if (message->FindInt32(nodetest::kSerial, &serial) == B_OK)
      report.AddInt32(nodetest::kSerial, serial);
    const char* to;
    // Copies the target paths in order, empty ones included. A report can thus tell a message with
    // one empty path from a message with none.
    for (int32 i = 0; message->FindString(KN_NAME_TO, i, &to) == B_OK; i++)
      report.AddString(nodetest::kSeenTo, to);
    fReporter.SendMessage(&report);
  }

  // Owned by the worker's looper thread (GetName reads fName's text, which
  // keeps its value).
  std::string fName;
  const BMessenger fReporter;
  // Touched only in the constructor and in MessageReceived, so it needs no lock.
  int32 fBursts;
};

B_EXPORT_INSTANTIATION(NodeTestWorker)

// Sends every message to all children and keeps it at its node as well;
// never up.
class NodeTestSorter : public KNSorter {
 public:
  explicit NodeTestSorter(BMessage* archive)
      : KNSorter(archive), fName(NameFrom(archive, "NodeTestSorter")) {}

  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "NodeTestSorter")) return nullptr;
    return new NodeTestSorter(archive);
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNSorter::GetAddOnSpec(spec);
    return result != B_OK ? result : AddOurFlavor(spec);
  }

  const char* GetName() const override { return fName.c_str(); }

  // Looks only at the direction: false towards the parent, true for anything else. The message
  // isn't changed, so target paths reach the children just as they arrived here.
  bool DoesMessageGoToNode(BMessage&, const KNNodeSpec&, uint32 flags) override {
    return (flags & KN_STREAM_FLAG_PARENT) == 0;
  }
  // Together with the method above, a message is handled at this node and also sent on to its
  // children.
  bool DoesMessageDistributeLocally(BMessage&) override { return true; }

 private:
  const std::string fName;
};

B_EXPORT_INSTANTIATION(NodeTestSorter)

// Shippable, but neither a worker nor a sorter.
class NodeTestPlainObject : public KNDistributableObject {
 public:
  explicit NodeTestPlainObject(BMessage* archive) : KNDistributableObject(archive) {}

  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "NodeTestPlainObject")) return nullptr;
    return new NodeTestPlainObject(archive);
  }

  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNDistributableObject::GetAddOnSpec(spec);
    return result != B_OK ? result : AddOurFlavor(spec);
  }
};

B_EXPORT_INSTANTIATION(NodeTestPlainObject)
