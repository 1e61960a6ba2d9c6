#include "Greeter.h"

#include <string>

void Greeter::MessageReceived(BMessage* hello) {
  BMessage greeting(kGreeting);
  greeting.AddString(KN_NAME_TO, "/..");  // up to the application
  const std::string text =
      std::string("hello, ") + hello->FindString("name") + ", from " + GetNodePath();
  greeting.AddString("text", text.c_str());
  GetNodeMessenger().SendMessage(&greeting);
}

B_EXPORT_INSTANTIATION(Greeter)
