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
 public:
  WordCounter() = default;
  explicit WordCounter(BMessage* archive) : KNWorker(archive) {}
  ~WordCounter() override { Stop(); }

  static BArchivable* Instantiate(BMessage* archive) {
    return validate_instantiation(archive, "WordCounter") ? new WordCounter(archive) : nullptr;
  }
  status_t GetAddOnSpec(KNFileSpec& spec) const override {
    const status_t result = KNWorker::GetAddOnSpec(spec);
    return result != B_OK ? result : KNAddAddOnFlavor(spec, "WordCounter");
  }
  const char* GetName() const override { return "words"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kCount; }
  void MessageReceived(BMessage* message) override;
};

#endif
