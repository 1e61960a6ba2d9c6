#include "WordCounter.h"

#include <unistd.h>
#include <sstream>
#include <string>

void WordCounter::MessageReceived(BMessage* message) {
  std::istringstream text(message->FindString("text"));
  int32 words = 0;
  for (std::string word; text >> word;) words++;
  BMessage counted(kCounted);
  counted.AddString(KN_NAME_TO, "/..");
  counted.AddInt32("words", words);
  counted.AddString("node", GetNodePath());
  counted.AddInt32("pid", int32(getpid()));
  GetNodeMessenger().SendMessage(&counted);
}

B_EXPORT_INSTANTIATION(WordCounter)
