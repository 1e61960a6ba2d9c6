/*
 * Maps class names to functions that rebuild objects from messages. Archive writes the dynamic
 * class name into the "class" field; instantiate_object reads the last such value, finds a
 * function through find_instantiation_func and calls it with the message. Registrations live in
 * one process-wide list under a mutex; a BInstantiationRegistration adds its names on construction
 * and removes them on destruction.
 */
#include <Archivable.h>
#include <Message.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every registered (name, function) pair, oldest first. Look-ups search from
// the newest so a later registration of a name hides an earlier one until it
// is withdrawn.
struct Registry {
  std::mutex lock;
  std::vector<std::pair<std::string, instantiation_func>> entries;  // guarded by lock
};

// Never destroyed: registrations in other images may be withdrawn during
// process exit after this file's own statics are gone.
Registry& TheRegistry() {
  // Created on first use, so a registration made by a static constructor in another file finds it
  // ready whatever the initialisation order.
  static Registry* registry = new Registry;
  return *registry;
}

// The demangled form of a type-information name, or the name itself when it
// does not demangle.
std::string Demangled(const char* typeInfoName) {
  int status = 0;
  // __cxa_demangle allocates the text with malloc, so it is copied before the free. "10TestWorker"
  // becomes "TestWorker".
  char* plain = abi::__cxa_demangle(typeInfoName, nullptr, nullptr, &status);
  std::string result = status == 0 && plain != nullptr ? plain : typeInfoName;
  free(plain);
  return result;
}

instantiation_func FindRegistered(const char* className) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (auto entry = registry.entries.rbegin(); entry != registry.entries.rend(); ++entry)
    if (entry->first == className) return entry->second;
  return nullptr;
}

instantiation_func FindExported(const char* className) {
  char symbol[500];
  int length = snprintf(symbol, sizeof(symbol), B_INSTANTIATION_SYMBOL_FORMAT,
                        static_cast<long>(strlen(className)), className);
  // snprintf returns the length it needed, so a name too long for symbol is refused rather than
  // looked up cut short.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(symbol)) return nullptr;
  return reinterpret_cast<instantiation_func>(dlsym(RTLD_DEFAULT, symbol));
}

}  // namespace

BArchivable::BArchivable() = default;

BArchivable::BArchivable(BMessage*) {}

BArchivable::~BArchivable() = default;

status_t BArchivable::Archive(BMessage* into, bool) const {
  if (into == nullptr) return B_BAD_VALUE;
  // typeid of *this gives the most derived class even when an override calls this as its parent's
  // method.
  return into->AddString("class", Demangled(typeid(*this).name()).c_str());
}

status_t BArchivable::Perform(perform_code, void*) { return B_ERROR; }

BArchivable* BArchivable::Instantiate(BMessage*) { return nullptr; }

void BArchivable::_ReservedArchivable1() {}
void BArchivable::_ReservedArchivable2() {}
void BArchivable::_ReservedArchivable3() {}

bool validate_instantiation(BMessage* from, const char* className) {
  if (from == nullptr || className == nullptr) return false;
  const char* value;
  for (int32 i = 0; from->FindString("class", i, &value) == B_OK; i++)
    if (strcmp(value, className) == 0) return true;
  return false;
}

instantiation_func find_instantiation_func(const char* className) {
  if (className == nullptr || className[0] == '\0') return nullptr;
  instantiation_func func = FindRegistered(className);
  return func != nullptr ? func : FindExported(className);
}

BArchivable* instantiate_object(BMessage* from) {
  if (from == nullptr) return nullptr;
  type_code type;
  int32 count;
  if (from->GetInfo("class", &type, &count) != B_OK || type != B_STRING_TYPE) return nullptr;
  // With the values "Base" and "Derived", count is 2 and index 1 picks "Derived".
  const char* className = from->FindString("class", count - 1);
  instantiation_func func = find_instantiation_func(className);
  return func != nullptr ? func(from) : nullptr;
}

void register_instantiation_func(const char* className, instantiation_func func) {
  if (className == nullptr || className[0] == '\0' || func == nullptr) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  // A repeated name adds an entry instead of replacing one, so withdrawing the newer function
  // brings the older back.
  registry.entries.emplace_back(className, func);
}

void unregister_instantiation_func(instantiation_func func) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto& entries = registry.entries;
  // Goes from the end down, so an erase only shifts entries already checked; testing i before the
  // decrement ends the loop at zero.
  for (size_t i = entries.size(); i-- > 0;)
    if (entries[i].second == func) entries.erase(entries.begin() + static_cast<ptrdiff_t>(i));
}

BInstantiationRegistration::BInstantiationRegistration(const char* plainName,
                                                       const char* typeInfoName,
                                                       instantiation_func func)
    : fFunc(func) {
  const std::string plain = plainName != nullptr ? plainName : "";
  register_instantiation_func(plain.c_str(), func);
  if (typeInfoName == nullptr) return;
  const std::string demangled = Demangled(typeInfoName);
  // The comparisons avoid double entries. TestWorker, with the type-information name
  // "10TestWorker", gets two; Worker in namespace app gets three: "Worker", "N3app6WorkerE" and
  // "app::Worker", the last being what Archive writes.
  if (plain != typeInfoName) register_instantiation_func(typeInfoName, func);
  if (demangled != plain && demangled != typeInfoName)
    register_instantiation_func(demangled.c_str(), func);
}

BInstantiationRegistration::~BInstantiationRegistration() { unregister_instantiation_func(fFunc); }
