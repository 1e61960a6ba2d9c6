/*
 * Fills commands with what a tree needs: child specs, archived workers and sorters, and flavors
 * describing add-on files. The cache root is one string for the whole process, behind a lock;
 * KNAddAddOnFlavor reads it to find the file, so it has to be set before flavors are added.
 */
#include "KNShipping.h"

#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KNSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <knMutex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace {

knMutex cacheRootLock;
std::string cacheRoot KN_GUARDED_BY(cacheRootLock);

}  // namespace

void KNSetCacheRoot(const char* directory) {
  knMutexLock lock(cacheRootLock);
  cacheRoot = directory != nullptr ? directory : "";
}

std::string KNGetCacheRoot() {
  knMutexLock lock(cacheRootLock);
  // Returns a copy made under the lock, so a later change does not touch the caller's string.
  return cacheRoot;
}

std::string KNProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminating null and cuts long paths silently, so a completely filled buffer
  // counts as failure.
  if (length <= 0 || size_t(length) >= sizeof path) return "";
  const std::string file(path, size_t(length));
  // Keeps the slash: "/opt/app/run" gives "/opt/app/".
  return file.substr(0, file.rfind('/') + 1);
}

const char* KNAddOnDirectory() {
  return KNGetArchitectureBits() == KN_ARCHITECTURE_PPC ? "add-ons/ppc/" : "add-ons/x86/";
}

status_t KNAddAddOnFlavor(KNFileSpec& spec, const char* addOnName) {
  if (addOnName == nullptr || addOnName[0] == '\0') return B_BAD_VALUE;
  const std::string name = std::string(KNAddOnDirectory()) + addOnName;
  // With the root "/srv/kn", the add-on "foo" on x86 is checked at "/srv/kn/add-ons/x86/foo", but
  // the flavor carries just "add-ons/x86/foo". An empty root means the working directory.
  std::string file = KNGetCacheRoot();
  if (!file.empty() && file.back() != '/') file += '/';
  file += name;
  struct stat status;
  if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::printf(
        "KNAddAddOnFlavor:  ERROR, add-on file [%s] not found!  (Is it built, and is "
        "the cache root the directory above %s?)\n",
        file.c_str(), KNAddOnDirectory());
    return B_ENTRY_NOT_FOUND;
  }
  return spec.AddFlavor(KNFlavor(name.c_str(), KNGetArchitectureBits(),
                                 static_cast<uint64>(status.st_size),
                                 static_cast<uint32>(status.st_mtime), true));
}

status_t KNAddChild(BMessage& command, const KNNodeSpec& child) {
  return command.AddFlat(KN_NAME_CHILDREN, &child);
}

status_t KNAddComponent(BMessage& command, const KNDistributableObject& component) {
  // The worker test comes first, so an object that is both goes in as a worker.
  const char* field = dynamic_cast<const KNWorker*>(&component) != nullptr   ? KN_NAME_WORKERS
                      : dynamic_cast<const KNSorter*>(&component) != nullptr ? KN_NAME_SORTERS
                                                                             : nullptr;
  if (field == nullptr) {
    std::printf("KNAddComponent:  ERROR, the object is neither a worker nor a sorter!\n");
    return B_BAD_VALUE;
  }
  BMessage archive;
  // Archived into a separate message, so a failure leaves the command unchanged.
  const status_t result = component.Archive(&archive, true);
  if (result != B_OK) {
    std::printf("KNAddComponent:  ERROR, couldn't archive the component (error %li)!\n",
                static_cast<long>(result));
    return result;
  }
  return command.AddMessage(field, &archive);
}
