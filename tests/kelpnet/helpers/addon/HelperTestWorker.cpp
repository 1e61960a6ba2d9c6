#include "HelperTestWorker.h"

#include <KNShipping.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>

BArchivable* HelperTestWorker::Instantiate(BMessage* archive) {
  if (!validate_instantiation(archive, "HelperTestWorker")) return nullptr;
  return new HelperTestWorker(archive);
}

status_t HelperTestWorker::GetAddOnSpec(KNFileSpec& spec) const {
  const status_t result = KNWorker::GetAddOnSpec(spec);
  return result != B_OK ? result : KNAddAddOnFlavor(spec, "HelperTestWorker");
}

void HelperTestWorker::MessageReceived(BMessage*) {
  BMessage pong(kHelperPong);
  pong.AddString(KN_NAME_TO, "/..");
  if (const char* path = GetNodePath()) pong.AddString(KN_NAME_PATH, path);
  GetNodeMessenger().SendMessage(&pong);
}

B_EXPORT_INSTANTIATION(HelperTestWorker)
