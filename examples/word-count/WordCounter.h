// A worker that counts the words of each kCount's "text" and sends the count
// up to the application as a kCounted.
#ifndef WORD_COUNTER_H
#define WORD_COUNTER_H

#include <Kelpnet.h>

enum : uint32 {
  kCount = B_MAKE_TYPE_CODE('W', 'c', 'n', 't'),
  kCounted = B_MAKE_TYPE_CODE('W', 'd', 'o', 'n'),
};

class WordCounter : public KNWorker {
  KN_SHIPPED_COMPONENT(WordCounter, KNWorker, "WordCounter")
  WordCounter() = default;
  ~WordCounter() override { Stop(); }
  const char* GetName() const override { return "words"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kCount; }
  void MessageReceived(BMessage* message) override;
};

#endif
