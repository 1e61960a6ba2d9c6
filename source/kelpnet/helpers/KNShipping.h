/// @file
/// Shipping components: the application's cache root (where its root nodes
/// keep and find add-on files), add-on flavors studied there, and children
/// and components added to commands. Any thread may call these.
#ifndef _KN_SHIPPING_H
#define _KN_SHIPPING_H

#include <Message.h>
#include <SupportDefs.h>

#include <string>

class KNDistributableObject;
class KNFileSpec;
class KNNodeSpec;

/// Sets the directory below which the root nodes created from now on keep
/// their cached files and look up add-ons whose flavor names are relative;
/// also where KNAddAddOnFlavor studies them. "" (the default) is the working
/// directory. Programs whose add-ons are built beside them pass
/// KNProgramDirectory(), so they run from any directory.
void KNSetCacheRoot(const char* directory);
/// The directory KNSetCacheRoot set last.
std::string KNGetCacheRoot();

/// The directory that holds the running program's file, with a '/' at the
/// end ("" when unknown).
std::string KNProgramDirectory();

/// The flavor directory of this machine's add-ons: "add-ons/x86/" or
/// "add-ons/ppc/", as kelpnet_add_addon() places them.
const char* KNAddOnDirectory();

/// For a component's GetAddOnSpec: adds the flavor of its add-on file
/// `addOnName` (KNAddOnDirectory() + `addOnName`, a relative name that every
/// node takes below its own cache root), with the size and time of the file
/// below the cache root. B_ENTRY_NOT_FOUND, after printing the path looked
/// at, when the file is not there; the archive then fails instead of naming
/// no add-on.
status_t KNAddAddOnFlavor(KNFileSpec& spec, const char* addOnName);

/// Inside the class `Class`, derived from `Base` (KNWorker or KNSorter) and
/// shipped in the add-on file `addOnName` (a string: the name given to
/// kelpnet_add_addon), declares the members every shipped component repeats:
/// the constructor from an archive, the static `Instantiate` and
/// `GetAddOnSpec`. A class that archives fields of its own writes these
/// itself (its archive constructor reads them back). Leaves the class's
/// access public. Export the class once with B_EXPORT_INSTANTIATION(Class).
#define KN_SHIPPED_COMPONENT(Class, Base, addOnName)                               \
 public:                                                                           \
  explicit Class(BMessage* archive) : Base(archive) {}                             \
  static BArchivable* Instantiate(BMessage* archive) {                             \
    return validate_instantiation(archive, #Class) ? new Class(archive) : nullptr; \
  }                                                                                \
  status_t GetAddOnSpec(KNFileSpec& spec) const override {                         \
    const status_t result = Base::GetAddOnSpec(spec);                              \
    return result != B_OK ? result : KNAddAddOnFlavor(spec, addOnName);            \
  }

/// Adds `child` to the "knChildren" of `command` (a KN_COMMAND_ADDCOMPONENTS):
/// every node the command reaches makes such a child.
status_t KNAddChild(BMessage& command, const KNNodeSpec& child);

/// Archives `component` (deep) into `command` (a KN_COMMAND_ADDCOMPONENTS):
/// as a worker or as a sorter, after its class. The archive's error, after
/// printing it, when the component cannot be archived (its add-on file is
/// missing, say); B_BAD_VALUE when it is neither a worker nor a sorter.
status_t KNAddComponent(BMessage& command, const KNDistributableObject& component);

#endif  // _KN_SHIPPING_H
