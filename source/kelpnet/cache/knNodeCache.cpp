/*
 * Keeps a node's cached files in step with the flavors that file specs name, fetching what is
 * absent or out of date from the parent node and passing files on to child nodes. CacheFile
 * compares a spec with the disk, requests what nobody has requested yet and opens a pending
 * download. NeedFile answers a child from disk, or leaves callbacks on that download. HereIsFile
 * takes the parent's answer, stores it and settles the downloads it completes, which forwards the
 * file to waiting children. The list of pending downloads ties these together: it prevents
 * duplicate requests and decides which answers are accepted.
 */
#include "knNodeCache.h"

#include <Entry.h>
#include <KNAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <knCounters.h>
#include <knFile.h>
#include <knNodeMessageStream.h>
#include <knOperationTag.h>
#include <knReplyMessages.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "knPendingDownload.h"

namespace {

// `name` below `root`, unless there is no root or the name is absolute.
std::string Rooted(const char* root, const char* name) {
  // The null test comes first because the others read the name. With root "/cache" or "/cache/",
  // the name "a/b" gives "/cache/a/b", while "/a/b" comes back unchanged and a null name gives an
  // empty string, not the root itself.
  if (name == nullptr || root[0] == '\0' || name[0] == '/') return name != nullptr ? name : "";
  std::string path = root;
  if (path.back() != '/') path += '/';
  return path + name;
}

// Where the cache looks for a flavor and what it finds there, without
// following a final link.
enum class CacheState { kMissing, kOtherSize, kOtherTime, kCurrent };

// Checks existence, then size, then time, and stops at the first difference. localSize is written
// only if the entry exists and localTime only if the sizes agree, so callers set both beforehand.
// A value that can't be read becomes -1.
CacheState Examine(const std::string& path, const KNFlavor& flavor, int64* localSize,
                   int32* localTime) {
  // With false the entry is not resolved, so a symbolic link is judged by its own size and time,
  // not by those of its target.
  BEntry entry(path.c_str(), false);
  if (!entry.Exists()) return CacheState::kMissing;
  off_t size;
  *localSize = entry.GetSize(&size) == B_OK ? static_cast<int64>(size) : -1;
  if (*localSize != flavor.GetSize()) return CacheState::kOtherSize;
  time_t time;
  *localTime = entry.GetModificationTime(&time) == B_OK ? static_cast<int32>(time) : -1;
  return *localTime == flavor.GetModificationTime() ? CacheState::kCurrent : CacheState::kOtherTime;
}

// The flavor as the lines about files name it: its file and what it must be.
std::string Describe(const KNFlavor& flavor) {
  const uint32 bits = flavor.GetArchitectureBits();
  const char* name = flavor.GetSuggestedName();
  // A longer text is cut off to fit, which is harmless because it goes only into debug lines.
  char text[1024];
  std::snprintf(text, sizeof text, "[%s] (%s flavor, %lld bytes, modified at %i)",
                name != nullptr ? name : "",
                bits == KN_ARCHITECTURE_X86   ? "x86"
                : bits == KN_ARCHITECTURE_PPC ? "ppc"
                : bits == KN_ARCHITECTURE_ANY ? "any"
                                              : "unknown",
                static_cast<long long>(flavor.GetSize()),
                static_cast<int>(flavor.GetModificationTime()));
  return text;
}

// Whether `child` is a node of this process that keeps its files under
// `cacheRoot` too, and so finds a file there once this node has it.
bool SharesCache(knNodeMessageStream* child, const char* cacheRoot) {
  // The roots are compared as text. "/cache" and "/cache/" count as different, and the child is
  // then sent the file to save like any other; two nodes without a root count as sharing.
  return (child->GetFlags() & KN_STREAM_FLAG_LOCAL) &&
         strcmp(knNodeCache::CacheRootOf(child->GetNodeSpec()), cacheRoot) == 0;
}

// Removes every field of `msg` but `keep`.
void KeepOnly(BMessage& msg, const char* keep) {
  // Names are gathered first and removed afterwards, because removing a field during the walk
  // would shift the indexes GetInfo counts by. They are copied since the pointers belong to the
  // message.
  std::vector<std::string> others;
  const char* name;
  type_code type;
  for (int32 i = 0; msg.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; i++)
    if (strcmp(name, keep) != 0) others.push_back(name);
  for (const std::string& other : others) msg.RemoveName(other.c_str());
}

}  // namespace

knNodeCache::knNodeCache(knNodeCacheHost& host, knNode* node, KNAccessPolicy& policy,
                         knNodeCounters& counters, knOperationTagHolder& parentTags,
                         const char* cacheRoot)
    : host(host),
      node(node),
      policy(policy),
      counters(counters),
      parentTags(parentTags),
      cacheRoot(cacheRoot) {}

// Defaulted here, after knPendingDownload.h is included, so that the full type is in view when the
// list of downloads is destroyed.
knNodeCache::~knNodeCache() = default;

// Calls neither DoCallbacks nor PostFailures on what it drops. An answer that arrives later finds
// its flavor no longer awaited, and HereIsFile turns it away.
void knNodeCache::DropPendingDownloads() { pendingDownloads.MakeEmpty(); }

// Hides the C function of the same name inside the class, so the members' debug lines go to the
// host instead of standard output.
void knNodeCache::printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  host.CacheDebugLine(fmt, args);
  va_end(args);
}

// --- Looking files up ------------------------------------------------------------

const char* knNodeCache::CacheRootOf(const KNNodeSpec& spec) {
  // An absent field becomes an empty string, so callers can compare it or read its first character
  // without a null test. The pointer otherwise leads into the spec's message and must not outlive
  // it.
  const char* root = spec.GetConstSpecMessage().FindString(KN_NAME_CACHEROOT);
  return root != nullptr ? root : "";
}

const char* knNodeCache::GetCacheRoot() const { return cacheRoot.c_str(); }

// An absolute suggested name, or one that climbs out with "..", gives a path outside the root.
// Code that sends or stores a file must therefore test knNameStaysBelow as well.
std::string knNodeCache::CachePath(const KNFlavor& flavor) const {
  return Rooted(GetCacheRoot(), flavor.GetSuggestedName());
}

KNDistributableObject* knNodeCache::CreateCachedObject(const BMessage& archive) const {
  const char* root = GetCacheRoot();
  KNFileSpec spec;
  // Without a root the names already stand as the loader needs them, and without an add-on spec
  // there is nothing to rewrite, so the archive is used as it is.
  if (root[0] == '\0' || archive.FindFlat(KN_NAME_ADDONSPEC, &spec) != B_OK)
    return KNCreateDistributableObject(archive);
  // The loader takes the flavors' names as they stand: give it the names of
  // the files in this node's cache.
  KNFileSpec cached;
  KNFlavor flavor;
  for (int32 i = 0; spec.GetFlavorAt(i, flavor) == B_OK; i++) {
    const char* cacheName = flavor.GetCacheName();
    const char* nativeName = flavor.GetNativeName();
    const std::string cacheCopy = Rooted(root, cacheName);
    const std::string nativeCopy = Rooted(root, nativeName);
    // A missing name has to stay null here, since Rooted would turn it into an empty string that
    // the new flavor would carry as a name. Bits, size, time and the add-on mark are carried over
    // unchanged.
    cached.AddFlavor(KNFlavor(cacheName != nullptr ? cacheCopy.c_str() : nullptr,
                              nativeName != nullptr ? nativeCopy.c_str() : nullptr,
                              flavor.GetArchitectureBits(), static_cast<uint64>(flavor.GetSize()),
                              static_cast<uint32>(flavor.GetModificationTime()), flavor.IsAddOn()));
  }
  // The names are replaced in a copy, so the caller's archive keeps the unrooted ones, which mean
  // the same on nodes with other roots. If the replacement fails, no object is made.
  BMessage local(archive);
  if (local.ReplaceFlat(KN_NAME_ADDONSPEC, &cached) != B_OK) return nullptr;
  return KNCreateDistributableObject(local);
}

// True means that every usable flavor is current on disk. False with a download in *pending means
// the caller can add callbacks and wait; false with null means the files can't be had this way.
bool knNodeCache::CacheFile(const KNFileSpec& spec, knPendingDownload** pending,
                            uint32 architectureBits) {
  *pending = nullptr;
  KNFileSpec missing(spec);
  missing.Strip(architectureBits);
  if (missing.CountFlavors() == 0) {
    printf("CacheFile:  Error, no flavors are usable by me!\n");
    return false;
  }
  DropCurrentFlavors(missing);
  if (missing.CountFlavors() == 0) return true;
  // Gives up before anything is requested: a tree root has no parent to ask, and a single name
  // outside the cache rules out the whole spec.
  if (host.IsTreeRoot() || !NamesOnlyCachedFiles(missing)) return false;
  // The download waits for all missing flavors, but only those not yet on order are requested.
  // With three usable flavors, one current and one on order, needed holds two and one request goes
  // out. OpenDownload must come after DropFlavorsOnOrder, which would otherwise find the new
  // download's own flavors and leave nothing to request.
  const KNFileSpec needed(missing);
  DropFlavorsOnOrder(missing);
  RequestFromParent(missing);
  *pending = OpenDownload(needed);
  return false;
}

void knNodeCache::DropCurrentFlavors(KNFileSpec& missing) {
  const int32 count = missing.CountFlavors();
  KNFlavor flavor;
  // Runs from the last flavor to the first, so that removing one does not shift those still to be
  // examined.
  for (int32 i = count - 1; i >= 0; i--) {
    if (missing.GetFlavorAt(i, flavor) != B_OK) {
      printf("CacheFile:  Error 1 in GetFlavorAt(%i/%i)\n", static_cast<int>(i),
             static_cast<int>(count));
      continue;
    }
    const char* name = flavor.GetSuggestedName();
    int64 localSize = -1;
    int32 localTime = -1;
    switch (Examine(CachePath(flavor), flavor, &localSize, &localTime)) {
      case CacheState::kMissing:
        printf("CacheFile:  File [%s] doesn't exist locally...\n", name);
        break;
      case CacheState::kOtherSize:
        printf("CacheFile:  Local size isn't the same as parent's size! %Li vs %Li\n",
               static_cast<long long>(localSize), static_cast<long long>(flavor.GetSize()));
        break;
      case CacheState::kOtherTime:
        printf("CacheFile:  Local time isn't the same as parent's time! %i vs %i\n",
               static_cast<int>(localTime), static_cast<int>(flavor.GetModificationTime()));
        break;
      case CacheState::kCurrent:
        printf("CacheFile:  Looks like local file [%s] is up-to-date!\n", name);
        missing.RemoveFlavorAt(i);
        break;
    }
  }
}

bool knNodeCache::NamesOnlyCachedFiles(const KNFileSpec& missing) {
  // A file outside the cache root is used where it already is, but never
  // fetched: no parent sends it and no node stores it.
  bool inside = true;
  KNFlavor flavor;
  // Goes on after the first name outside the cache so that each of them gets its debug line.
  for (int32 i = 0; missing.GetFlavorAt(i, flavor) == B_OK; i++) {
    if (knNameStaysBelow(flavor.GetSuggestedName())) continue;
    printf("CacheFile:  File [%s] is outside my cache, I won't ask for it!\n",
           flavor.GetSuggestedName());
    inside = false;
  }
  return inside;
}

void knNodeCache::DropFlavorsOnOrder(KNFileSpec& missing) {
  const int32 count = missing.CountFlavors();
  KNFlavor flavor;
  for (int32 i = count - 1; i >= 0; i--) {
    if (missing.GetFlavorAt(i, flavor) != B_OK) {
      printf("CacheFile:  Error 2 in GetFlavorAt(%i/%i)\n", static_cast<int>(i),
             static_cast<int>(count));
      continue;
    }
    // On order means that some open download still awaits the flavor; its answer will serve the
    // new download too, as TakeFinished goes through the whole list.
    if (!AwaitsFlavor(flavor)) continue;
    printf("File [%s] is already on order, I'll just wait for it to be sent!\n",
           flavor.GetSuggestedName());
    missing.RemoveFlavorAt(i);
  }
}

void knNodeCache::RequestFromParent(const KNFileSpec& missing) {
  const int32 count = missing.CountFlavors();
  KNFlavor flavor;
  for (int32 i = 0; i < count; i++) {
    if (missing.GetFlavorAt(i, flavor) != B_OK) {
      printf("CacheFile:  Error 3 in GetFlavorAt(%i/%i)\n", static_cast<int>(i),
             static_cast<int>(count));
      continue;
    }
    printf("Requesting a copy of file [%s] from daddy...\n", flavor.GetSuggestedName());
    // Each flavor travels in a request of its own, because NeedFile and HereIsFile read only the
    // first flavor of a spec.
    KNFileSpec one;
    one.AddFlavor(flavor);
    BMessage needFile(KN_INTERNAL_NEEDFILE);
    needFile.AddFlat(KN_NAME_FILESPEC, &one);
    needFile.AddString(KN_NAME_TO, "");
    needFile.AddString(KN_NAME_WHICHSORTER, host.SystemSorterName());
    if (host.SendUp(&needFile) != B_OK)
      printf("Warning, KN_INTERNAL_NEEDFILE message post failed\n");
  }
}

knPendingDownload* knNodeCache::OpenDownload(const KNFileSpec& needed) {
  auto download = std::make_unique<knPendingDownload>(node, needed);
  // The plain pointer is taken before ownership moves into the list. It stays good only while the
  // download does, and null is returned if the list refuses the item.
  knPendingDownload* opened = download.get();
  return pendingDownloads.AddItem(std::move(download)) ? opened : nullptr;
}

bool knNodeCache::AwaitsFlavor(const KNFlavor& flavor) const {
  // GetModifiedFileSpec shrinks as answers arrive, so a flavor already answered no longer counts
  // as awaited.
  for (knPendingDownload* download : pendingDownloads)
    if (download->GetModifiedFileSpec().IndexOf(flavor) >= 0) return true;
  return false;
}

// --- A child asks for a file ----------------------------------------------------

void knNodeCache::NeedFile(BMessage* msg, int32 cid, knOperationTag* tag) {
  // Only children may ask. A request that carries the parent's id or a negative one gets no
  // answer.
  if (cid < 0 || cid == host.ParentCID()) {
    printf("Error, KN_INTERNAL_NEEDFILE with cid=%i (parentID=%i)???\n", static_cast<int>(cid),
           static_cast<int>(host.ParentCID()));
    return;
  }
  knNodeMessageStream* child = host.ChildWithCID(cid);
  if (child == nullptr) {
    printf("NEEDFILE:  Couldn't find child???\n");
    return;
  }
  BMessage file;
  bool haveFile = false;
  bool dontSave = false;
  KNFileSpec spec;
  KNFlavor flavor;
  // Stays null where the reason has already been printed, as for an unreadable spec. The child is
  // still answered in those cases, just without a file.
  const char* whyNot = nullptr;
  if (msg->FindFlat(KN_NAME_FILESPEC, &spec) != B_OK || spec.GetFlavorAt(0, flavor) != B_OK) {
    printf("NEEDFILE1:  Couldn't get FileSpec!\n");
  } else if (!knNameStaysBelow(flavor.GetSuggestedName())) {
    printf("NEEDFILE:  File [%s] is outside my cache, I won't send it!\n",
           flavor.GetSuggestedName());
  } else {
    knPendingDownload* pending;
    // Passes the flavor's own architecture bits, not this node's, so a node can fetch and hand on
    // files that it has no use for itself.
    if (CacheFile(spec, &pending, flavor.GetArchitectureBits())) {
      haveFile = ReadForChild(flavor, child, &file, &dontSave, &whyNot);
    } else if (pending != nullptr) {
      printf("NEEDFILE:  Request for file [%s] is pending parent...\n", flavor.GetSuggestedName());
      // The callback keeps a copy of the request and the child's id, since msg may be gone by the
      // time the parent answers.
      pending->AddCallback(std::make_unique<knForwardOnDownloadCallback>(*msg, cid));
      if (tag != nullptr)
        pending->AddCallback(
            std::make_unique<knOpTagCallback>(BMessage(KN_INTERNAL_NOOP), &parentTags, tag));
      // Leaves without AnswerChild: an answer now would carry no file, and the child would take
      // that as a refusal.
      return;
    } else {
      printf("NEEDFILE:  CacheFile failed for file [%s]!\n", flavor.GetSuggestedName());
      whyNot = host.IsTreeRoot() ? "this node has no current copy and no parent to ask"
                                 : "no flavor of it is of use here";
    }
  }
  if (whyNot != nullptr)
    printf("NEEDFILE:  Couldn't supply %s to child [%s]: %s.\n", Describe(flavor).c_str(),
           child->GetNodeSpec().GetNodeName(), whyNot);
  AnswerChild(child, *msg, haveFile ? &file : nullptr, dontSave);
}

bool knNodeCache::ReadForChild(const KNFlavor& flavor, knNodeMessageStream* child, BMessage* file,
                               bool* dontSave, const char** whyNot) {
  // Relies on NeedFile having checked that the name stays below the root. The policy is asked
  // before the file is opened, and each failure sets whyNot for the debug line.
  const std::string path = CachePath(flavor);
  // Only what the policy lets this node share leaves it, and only from
  // inside its cache.
  if (!policy.OkayToReadFile(path.c_str())) {
    printf("NEEDFILE:  My KNAccessPolicy won't let me read file [%s]!\n", path.c_str());
    *whyNot = "the access policy does not let this node read it";
    return false;
  }
  if (!knFileToMessageBelow(GetCacheRoot(), flavor.GetSuggestedName(), file)) {
    *whyNot = "it could not be read";
    return false;
  }
  *dontSave = SharesCache(child, GetCacheRoot());
  counters.filesServed.Add();
  return true;
}

void knNodeCache::AnswerChild(knNodeMessageStream* child, const BMessage& request,
                              const BMessage* file, bool dontSave) {
  // The file goes first: the edits each hop makes to the small fields
  // behind it then move only those.
  auto answer = std::make_unique<BMessage>(KN_INTERNAL_HEREISFILE);
  // The receiving HereIsFile takes the absence of this field to mean that the file couldn't be
  // supplied.
  if (file != nullptr) answer->AddMessage(KN_NAME_FILE, file);
  answer->AddString(KN_NAME_TO, "");
  answer->AddString(KN_NAME_WHICHSORTER, host.SystemSorterName());
  // Sent back even without a file, because the child needs the flavor to find the downloads that
  // wait for it.
  copyFieldTo(KN_NAME_FILESPEC, B_ANY_TYPE, request, *answer);
  if (dontSave) answer->AddString(KN_NAME_DONTSAVEFILE, "");
  if (host.SendDown(std::move(answer), child) != B_OK)
    printf("NEEDFILE:  Error sending message to child!\n");
}

void knNodeCache::FileUnavailable(int32 cid, const KNFileSpec& spec) {
  knNodeMessageStream* child = host.ChildWithCID(cid);
  KNFlavor flavor;
  // The child may have gone while the parent was being asked; then there is nobody left to tell.
  if (child == nullptr || spec.GetFlavorAt(0, flavor) != B_OK) return;
  printf("NEEDFILE:  Couldn't supply %s to child [%s]: this node's parent could not supply it.\n",
         Describe(flavor).c_str(), child->GetNodeSpec().GetNodeName());
  auto answer = std::make_unique<BMessage>(KN_INTERNAL_HEREISFILE);
  answer->AddString(KN_NAME_TO, "");
  answer->AddString(KN_NAME_WHICHSORTER, host.SystemSorterName());
  answer->AddFlat(KN_NAME_FILESPEC, &spec);
  if (host.SendDown(std::move(answer), child) != B_OK)
    printf("NEEDFILE:  Error sending message to child!\n");
}

// --- The parent's answer --------------------------------------------------------

void knNodeCache::HereIsFile(BMessage* msg, int32 cid) {
  if (cid != host.ParentCID()) {
    printf("HEREISFILE:  Error, it didn't come from daddy?\n");
    return;
  }
  KNFileSpec spec;
  KNFlavor flavor;
  if (msg->FindFlat(KN_NAME_FILESPEC, &spec) != B_OK || spec.GetFlavorAt(0, flavor) != B_OK) {
    printf("HEREISFILE:  Error, daddy gave me no fileSpec!\n");
    return;
  }
  const char* name = flavor.GetSuggestedName();
  // Stops files nobody asked for before they reach the disk. A repeated answer ends here as well,
  // since TakeFinished has by then taken the flavor off the downloads that awaited it.
  if (!AwaitsFlavor(flavor)) {
    printf("HEREISFILE:  File [%s] answers no request of mine, I won't save it!\n", name);
    return;
  }
  bool saved = false;
  if (msg->HasMessage(KN_NAME_FILE)) {
    const bool dontSave = msg->HasString(KN_NAME_DONTSAVEFILE);
    printf("HEREISFILE:  Got file [%s] from daddy, %s\n", name,
           dontSave ? "don't need to save it!" : "saving it!");
    if (dontSave) {
      // The sender keeps its files under the same root, so the file is already in place and the
      // waiting downloads may go ahead as if it had been written here.
      saved = true;
    } else if (!knNameStaysBelow(name)) {
      printf("HEREISFILE:  File [%s] is outside my cache, I won't save it!\n", name);
    } else if (policy.OkayToWriteFile(CachePath(flavor).c_str())) {
      // Shares the bytes of `msg`; gone before anything edits `msg`.
      BMessage file;
      // The flavor's modification time is handed along because Examine later compares the file's
      // time with it; a file with another time would be fetched again.
      saved = msg->FindMessage(KN_NAME_FILE, &file) == B_OK &&
              knMessageToFileBelow(GetCacheRoot(), name, &file, flavor.GetModificationTime());
    }
    if (saved)
      counters.filesReceived.Add();
    else
      printf("HEREISFILE:  Error saving file [%s]\n", name);
  } else {
    printf("HEREISFILE:  Daddy couldn't supply %s.\n", Describe(flavor).c_str());
  }
  // Runs after a failure too, so that those waiting for the file hear of it instead of waiting on.
  FinishDownloads(msg, flavor, saved);
}

std::vector<knOwningList<knPendingDownload>::Pointer> knNodeCache::TakeFinished(
    const KNFlavor& flavor) {
  std::vector<knOwningList<knPendingDownload>::Pointer> finished;
  for (int32 i = pendingDownloads.CountItems() - 1; i >= 0; i--) {
    KNFileSpec& awaited = pendingDownloads.ItemAt(i)->GetModifiedFileSpec();
    // Takes the flavor off every download that awaits it and moves out those left with none. If
    // one awaits x and another x and y, the arrival of x finishes the first, while the second
    // stays in the list with y. Walking backwards keeps the indexes valid as items are taken.
    if (awaited.RemoveFlavor(flavor) != B_OK || awaited.CountFlavors() > 0) continue;
    finished.push_back(pendingDownloads.TakeItem(i));
  }
  return finished;
}

void knNodeCache::FinishDownloads(BMessage* received, const KNFlavor& flavor, bool saved) {
  // The finished downloads leave the list before their callbacks run, and are destroyed when this
  // function returns. If none is finished, the file stays in the cache and nothing is forwarded.
  const std::vector<knOwningList<knPendingDownload>::Pointer> finished = TakeFinished(flavor);
  for (size_t i = 0; i < finished.size(); i++) {
    if (!saved) {
      finished[i]->PostFailures();
      continue;
    }
    BMessage forward(KN_INTERNAL_HEREISFILE);
    copyFieldTo(KN_NAME_FILESPEC, B_ANY_TYPE, *received, forward);
    forward.AddString(KN_NAME_WHICHSORTER, host.SystemSorterName());
    // The forward message starts without targets. ForwardFile reads them from its KN_NAME_TO
    // fields after this call, so the callbacks have to come first.
    finished[i]->DoCallbacks(&forward);
    // The received message is read no more after the last download's posts.
    ForwardFile(forward, received, i + 1 == finished.size());
  }
}

void knNodeCache::ForwardFile(const BMessage& forward, BMessage* received, bool mayTake) {
  // Children that keep their files where this node does are told not to
  // write them again; a name no child has any more is dropped.
  std::vector<std::string> sharing;
  std::vector<std::string> separate;
  const char* name;
  for (int32 i = 0; forward.FindString(KN_NAME_TO, i, &name) == B_OK; i++) {
    knNodeMessageStream* child = host.ChildNamed(name);
    if (child != nullptr) (SharesCache(child, GetCacheRoot()) ? sharing : separate).push_back(name);
  }
  std::vector<const std::vector<std::string>*> groups;
  // Empty groups are left out, so no message goes out without targets, and the last group present
  // is the one that may take the received message.
  if (!separate.empty()) groups.push_back(&separate);
  if (!sharing.empty()) groups.push_back(&sharing);
  for (size_t g = 0; g < groups.size(); g++) {
    // With two groups and mayTake set, the first gets a copy of the file and the second the
    // received message itself. Taking it any earlier would leave the later group without a file to
    // read.
    std::unique_ptr<BMessage> post = FilePost(received, mayTake && g + 1 == groups.size());
    const char* field;
    type_code type;
    // Targets are skipped because forward lists those of both groups; the next loop adds only this
    // group's own.
    for (int32 i = 0; forward.GetInfo(B_ANY_TYPE, i, &field, &type) == B_OK; i++)
      if (strcmp(field, KN_NAME_TO) != 0) copyFieldTo(field, type, forward, *post);
    for (const std::string& child : *groups[g]) post->AddString(KN_NAME_TO, child.c_str());
    if (groups[g] == &sharing) post->AddString(KN_NAME_DONTSAVEFILE, "");
    if (host.PostToSelf(std::move(post)) != B_OK)
      printf("KN_INTERNAL_HEREISFILE:  Error sending HEREISFILE message to myself?\n");
  }
}

std::unique_ptr<BMessage> knNodeCache::FilePost(BMessage* received, bool take) {
  // The file is large as a rule. It goes first and the small fields behind
  // it, so that the edits each hop makes to those (the targets, the
  // connection id) move only them.
  type_code type;
  int32 count;
  // Taking is limited to a message with exactly one file field of message type; anything else gets
  // a new post with the file copied in.
  if (take && received->GetInfo(KN_NAME_FILE, &type, &count) == B_OK && type == B_MESSAGE_TYPE &&
      count == 1) {
    // Passed on as it came: its bytes are not copied, and the message left
    // is the one a new post would be.
    std::unique_ptr<BMessage> post = host.TakeHandledMessage(received);
    // Clears the old spec, sorter and don't-save mark, which ForwardFile adds afresh where they
    // apply. A mark left over from the parent would wrongly keep children with separate caches
    // from saving.
    KeepOnly(*post, KN_NAME_FILE);
    post->what = KN_INTERNAL_HEREISFILE;
    return post;
  }
  auto post = std::make_unique<BMessage>(KN_INTERNAL_HEREISFILE);
  BMessage file;
  if (received->FindMessage(KN_NAME_FILE, &file) == B_OK) post->AddMessage(KN_NAME_FILE, &file);
  return post;
}
