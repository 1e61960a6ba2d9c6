/*
 * Composes the reply from the message's "name" and the node's path, so it shows who answered.
 */
#include "Greeter.h"

#include <string>

void Greeter::MessageReceived(BMessage* hello) {
  BMessage greeting(kGreeting);
  const std::string text =
      std::string("hello, ") + hello->FindString("name") + ", from " + GetNodePath();
  greeting.AddString("text", text.c_str());
  KNSendToApplication(*this, greeting);
}

B_EXPORT_INSTANTIATION(Greeter)
