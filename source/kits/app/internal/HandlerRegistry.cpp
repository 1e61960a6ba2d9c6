/*
 * Maps the address of each registered handler to the port it reaches, under one mutex. Add must
 * come before SetPort, which ignores unknown addresses, and Remove ends the entry. Lookups hand
 * out their own share of the port, so it stays usable after the entry is gone.
 */
#include "HandlerRegistry.h"

#include <mutex>
#include <unordered_map>

#include "LooperPort.h"

namespace kits {
namespace HandlerRegistry {

namespace {

// The defaults describe a live handler that belongs to no looper, so Find succeeds with a null
// port.
struct Entry {
  std::shared_ptr<LooperPort> port;
  bool isLooper = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const BHandler*, Entry> entries;  // guarded by mutex
};

// Never destroyed: loopers may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void Add(const BHandler* handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries[handler] = Entry();
}

void Remove(const BHandler* handler) {
  Registry& r = registry();
  // Dropping the last share deletes the port's queued messages, work kept out of the process-wide
  // mutex.
  std::shared_ptr<LooperPort> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(handler);
  if (it == r.entries.end()) return;
  dropped = std::move(it->second.port);
  r.entries.erase(it);
}

void SetPort(const BHandler* handler, std::shared_ptr<LooperPort> port, bool isLooper) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(handler);
  if (it == r.entries.end()) return;
  port.swap(it->second.port);  // the old share is released after the lock
  it->second.isLooper = isLooper;
}

bool Find(const BHandler* handler, std::shared_ptr<LooperPort>* port, bool* isLooper) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(handler);
  if (it == r.entries.end()) return false;
  *port = it->second.port;
  *isLooper = it->second.isLooper;
  return true;
}

std::shared_ptr<LooperPort> LooperPortOf(const BHandler* looper) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(looper);
  // A plain handler gets null even when its entry holds a port, since that port is its looper's.
  if (it == r.entries.end() || !it->second.isLooper) return nullptr;
  return it->second.port;
}

}  // namespace HandlerRegistry
}  // namespace kits
