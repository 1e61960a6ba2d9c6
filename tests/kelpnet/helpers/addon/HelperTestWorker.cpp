/*
 * Rebuilds a worker from its archive once the class name checks out, adds its own add-on to the
 * spec, and answers each message it is handed with one pong.
 */
#include "HelperTestWorker.h"

#include <KNReplyCollector.h>
#include <KNShipping.h>
#include <KelpnetDefs.h>
#include <Message.h>

BArchivable* HelperTestWorker::Instantiate(BMessage* archive) {
  if (!validate_instantiation(archive, "HelperTestWorker")) return nullptr;
  return new HelperTestWorker(archive);
}

status_t HelperTestWorker::GetAddOnSpec(KNFileSpec& spec) const {
  const status_t result = KNWorker::GetAddOnSpec(spec);
  // An error from the base class is passed on before anything is added here.
  return result != B_OK ? result : KNAddAddOnFlavor(spec, "HelperTestWorker");
}

void HelperTestWorker::MessageReceived(BMessage*) {
  BMessage pong(kHelperPong);
  // Replaced on the way: the pong goes up all the same.
  pong.AddString(KN_NAME_TO, "/kid");
  pong.AddString(KN_NAME_FROM, "/nowhere");
  KNSendToApplication(*this, pong);
}

B_EXPORT_INSTANTIATION(HelperTestWorker)
