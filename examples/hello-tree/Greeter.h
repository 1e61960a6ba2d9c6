// A worker that answers every kHello with a kGreeting from its node.
#ifndef GREETER_H
#define GREETER_H

#include <Kelpnet.h>

enum : uint32 {
  kHello = B_MAKE_TYPE_CODE('H', 'e', 'l', 'o'),
  kGreeting = B_MAKE_TYPE_CODE('G', 'r', 'e', 't'),
};

class Greeter : public KNWorker {
 public:
  Greeter() = default;
  explicit Greeter(BMessage* archive) : KNWorker(archive) {}
  ~Greeter() override { Stop(); }

  static BArchivable* Instantiate(BMessage* archive) {
    return validate_instantiation(archive, "Greeter") ? new Greeter(archive) : nullptr;
  }
  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNWorker::GetAddOnSpec(spec);
    return result != B_OK ? result : KNAddAddOnFlavor(spec, "Greeter");
  }
  const char* GetName() const override { return "greeter"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kHello; }
  void MessageReceived(BMessage* message) override;
};

#endif
