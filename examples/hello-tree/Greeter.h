// A worker that answers every kHello with a kGreeting from its node.
#ifndef GREETER_H
#define GREETER_H

#include <Kelpnet.h>

enum : uint32 {
  kHello = B_MAKE_TYPE_CODE('H', 'e', 'l', 'o'),
  kGreeting = B_MAKE_TYPE_CODE('G', 'r', 'e', 't'),
};

class Greeter : public KNWorker {
  KN_SHIPPED_COMPONENT(Greeter, KNWorker, "Greeter")
  Greeter() = default;
  ~Greeter() override { Stop(); }
  const char* GetName() const override { return "greeter"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kHello; }
  void MessageReceived(BMessage* message) override;
};

#endif
