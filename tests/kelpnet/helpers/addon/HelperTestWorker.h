// The helpers' test worker: names its add-on with KNAddAddOnFlavor and
// answers every kHelperPing with a kHelperPong to the application
// (KNSendToApplication), which says the node it comes from.
#ifndef _HELPER_TEST_WORKER_H
#define _HELPER_TEST_WORKER_H

#include <KNWorker.h>
#include <Message.h>

enum : uint32 {
  kHelperPing = B_MAKE_TYPE_CODE('h', 'P', 'i', 'n'),
  kHelperPong = B_MAKE_TYPE_CODE('h', 'P', 'o', 'n'),
};

class HelperTestWorker : public KNWorker {
 public:
  HelperTestWorker() = default;
  explicit HelperTestWorker(BMessage* archive) : KNWorker(archive) {}
  ~HelperTestWorker() override { Stop(); }

  static BArchivable* Instantiate(BMessage* archive);
  status_t GetAddOnSpec(KNFileSpec& spec) const override;
  const char* GetName() const override { return "helper"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kHelperPing; }
  void MessageReceived(BMessage* message) override;
};

#endif  // _HELPER_TEST_WORKER_H
