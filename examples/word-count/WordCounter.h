// A worker that counts the words of each kCount's "text" and sends the count
// up to the application as a kCounted, with the process it runs in.
#ifndef WORD_COUNTER_H
#define WORD_COUNTER_H

#include <Kelpnet.h>
#include <unistd.h>

#include <sstream>
#include <string>

constexpr uint32 kCount = B_MAKE_TYPE_CODE('W', 'c', 'n', 't');
constexpr uint32 kCounted = B_MAKE_TYPE_CODE('W', 'd', 'o', 'n');

class WordCounter : public KNWorker {
  KN_SHIPPED_COMPONENT(WordCounter, KNWorker, "WordCounter")
  WordCounter() = default;
  ~WordCounter() override { Stop(); }
  const char* GetName() const override { return "words"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kCount; }
  void MessageReceived(BMessage* message) override {
    std::istringstream text(message->FindString("text"));
    int32 words = 0;
    for (std::string word; text >> word;) words++;
    BMessage counted(kCounted);
    counted.AddInt32("words", words);
    counted.AddInt32("pid", int32(getpid()));
    KNSendToApplication(*this, counted);
  }
};

#endif
