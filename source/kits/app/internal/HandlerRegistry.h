// The process-wide registry of live handlers and loopers, keyed by address:
// it answers "is this pointer still a handler, and which looper's port does
// it reach" without touching the object. Internal to the app kit; every call
// is thread-safe and takes one short process-wide lock.
#ifndef _HANDLER_REGISTRY_H
#define _HANDLER_REGISTRY_H

#include <memory>

class BHandler;

namespace kits {

class LooperPort;

namespace HandlerRegistry {

void Add(const BHandler* handler);
void Remove(const BHandler* handler);
// The port `handler` now reaches (its looper's, or its own for a looper);
// null for none. `isLooper` marks a looper's own entry.
void SetPort(const BHandler* handler, std::shared_ptr<LooperPort> port, bool isLooper);

// False when `handler` is not a live handler. Otherwise *port is the port it
// reaches (possibly null) and *isLooper whether it is a looper itself.
bool Find(const BHandler* handler, std::shared_ptr<LooperPort>* port, bool* isLooper);
// The port of the live looper at `looper`, or null.
std::shared_ptr<LooperPort> LooperPortOf(const BHandler* looper);

}  // namespace HandlerRegistry

}  // namespace kits

#endif  // _HANDLER_REGISTRY_H
