// The node's side of the file cache: looking files up in its cache, asking
// the parent for the missing ones, answering its children's requests, and
// storing and passing on the files that arrive.
#include <Entry.h>
#include <KNAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KelpnetDefs.h>
#include <knFile.h>
#include <knNode.h>
#include <knOperationTag.h>
#include <knReplyMessages.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "knPendingDownload.h"

namespace {

// `name` below `root`, unless there is no root or the name is absolute.
std::string Rooted(const char* root, const char* name) {
  // A null name gives an empty string, never the bare root. With the root "/data/cache", the name
  // "add-ons/x" gives "/data/cache/add-ons/x", while "/tmp/x" comes back unchanged.
  if (name == nullptr || root[0] == '\0' || name[0] == '/') return name != nullptr ? name : "";
  std::string path = root;
  // The root is not empty here, so back() is valid. "cache" and "cache/" both lead to "cache/x".
  if (path.back() != '/') path += '/';
  return path + name;
}

// Where the cache looks for a flavor and what it finds there, without
// following a final link.
enum class CacheState { kMissing, kOtherSize, kOtherTime, kCurrent };

// The tests stop at the first difference, so the out values are filled only as far as the tests
// got: a missing file sets neither, and another size leaves *localTime alone. Callers must
// therefore initialize both. The contents are not compared; equal size and time are enough to
// count as current.
CacheState Examine(const std::string& path, const KNFlavor& flavor, int64* localSize,
                   int32* localTime) {
  BEntry entry(path.c_str(), false);
  if (!entry.Exists()) return CacheState::kMissing;
  // A size that cannot be read is reported as -1, which no real file has.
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
  char text[1024];
  // A very long name is cut so that the text fits the buffer, terminator included; the end of the
  // description is then lost.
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
  // Both tests are needed, as the same root on another machine is a different directory. The roots
  // are compared as text, so "/cache" and "/cache/" count as different, and the child is then left
  // to save its own copy.
  return (child->GetFlags() & KN_STREAM_FLAG_LOCAL) &&
         strcmp(knNode::CacheRootOf(child->GetNodeSpec()), cacheRoot) == 0;
}

}  // namespace

// --- Looking files up ------------------------------------------------------------

const char* knNode::CacheRootOf(const KNNodeSpec& spec) {
  // A spec without the field gives "" rather than null, so callers can read root[0] or compare the
  // root without a check.
  const char* root = spec.GetConstSpecMessage().FindString(KN_NAME_CACHEROOT);
  return root != nullptr ? root : "";
}

const char* knNode::GetCacheRoot() { return CacheRootOf(GetNodeSpec()); }

std::string knNode::CachePath(const KNFlavor& flavor) {
  return Rooted(GetCacheRoot(), flavor.GetSuggestedName());
}

KNDistributableObject* knNode::CreateCachedObject(const BMessage& archive) {
  const char* root = GetCacheRoot();
  KNFileSpec spec;
  // Without a root, or without an add-on spec in the archive, there are no names to rewrite and
  // the archive is used as it is.
  if (root[0] == '\0' || archive.FindFlat(KN_NAME_ADDONSPEC, &spec) != B_OK)
    return KNCreateDistributableObject(archive);
  // The loader takes the flavors' names as they stand: give it the names of
  // the files in this node's cache.
  KNFileSpec cached;
  KNFlavor flavor;
  for (int32 i = 0; spec.GetFlavorAt(i, flavor) == B_OK; i++) {
    const char* cacheName = flavor.GetCacheName();
    const char* nativeName = flavor.GetNativeName();
    // Named strings keep the pointers from c_str() valid until the flavor has been made and added.
    // A name that was null is passed on as null, not as the empty string Rooted makes of it.
    const std::string cacheCopy = Rooted(root, cacheName);
    const std::string nativeCopy = Rooted(root, nativeName);
    cached.AddFlavor(KNFlavor(cacheName != nullptr ? cacheCopy.c_str() : nullptr,
                              nativeName != nullptr ? nativeCopy.c_str() : nullptr,
                              flavor.GetArchitectureBits(), static_cast<uint64>(flavor.GetSize()),
                              static_cast<uint32>(flavor.GetModificationTime()), flavor.IsAddOn()));
  }
  // The archive is the caller's and const, so the rewritten spec goes into a copy.
  BMessage local(archive);
  if (local.ReplaceFlat(KN_NAME_ADDONSPEC, &cached) != B_OK) return nullptr;
  return KNCreateDistributableObject(local);
}

bool knNode::CacheFile(const KNFileSpec& spec, knPendingDownload** pending) {
  return CacheFile(spec, pending, KNGetArchitectureBits());
}

bool knNode::CacheFile(const KNFileSpec& spec, knPendingDownload** pending,
                       uint32 architectureBits) {
  *pending = nullptr;
  // This copy shrinks pass by pass. Say A is current, B is on order already and C is neither: the
  // first pass removes A, `needed` becomes B and C, the next pass removes B, and only C is
  // requested. The new download still waits for both B and C.
  KNFileSpec missing(spec);
  missing.Strip(architectureBits);
  int32 count = missing.CountFlavors();
  if (count == 0) {
    printf("CacheFile:  Error, no flavors are usable by me!\n");
    // False with *pending still null means there is nothing to wait for; callers must check the
    // pointer before they add a callback.
    return false;
  }
  KNFlavor flavor;
  // The loop runs from the end because removing a flavor moves the later ones down; the indexes
  // still to be visited stay right.
  for (int32 i = count - 1; i >= 0; i--) {
    if (missing.GetFlavorAt(i, flavor) != B_OK) {
      printf("CacheFile:  Error 1 in GetFlavorAt(%i/%i)\n", static_cast<int>(i),
             static_cast<int>(count));
      continue;
    }
    const char* name = flavor.GetSuggestedName();
    int64 localSize = -1;
    int32 localTime = -1;
    // Only a current file leaves the list. One with another size or time is ordered again just
    // like a missing one.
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
  if (missing.CountFlavors() == 0) return true;
  // The root can use only what it already has, so the caller gets false and no download.
  if (IsRoot()) return false;
  // A file outside the cache root is used where it already is, but never
  // fetched: no parent sends it and no node stores it.
  bool outside = false;
  for (int32 i = 0; missing.GetFlavorAt(i, flavor) == B_OK; i++) {
    if (knNameStaysBelow(flavor.GetSuggestedName())) continue;
    printf("CacheFile:  File [%s] is outside my cache, I won't ask for it!\n",
           flavor.GetSuggestedName());
    outside = true;
  }
  // One such flavor refuses the whole spec, even when the others could be fetched: a download that
  // also waited for this one would never see its last flavor answered.
  if (outside) return false;

  // Copied before the flavors on order are taken out, since the new download has to wait for those
  // too.
  const KNFileSpec needed(missing);
  count = missing.CountFlavors();
  for (int32 i = count - 1; i >= 0; i--) {
    if (missing.GetFlavorAt(i, flavor) != B_OK) {
      printf("CacheFile:  Error 2 in GetFlavorAt(%i/%i)\n", static_cast<int>(i),
             static_cast<int>(count));
      continue;
    }
    for (int32 d = 0; d < pendingDownloads.CountItems(); d++) {
      knPendingDownload* download = static_cast<knPendingDownload*>(pendingDownloads.ItemAt(d));
      // The match is against what the download still awaits, not what it first asked for. A flavor
      // that was already answered there no longer counts as on order and is requested anew.
      if (download->GetModifiedFileSpec().IndexOf(flavor) < 0) continue;
      printf("File [%s] is already on order, I'll just wait for it to be sent!\n",
             flavor.GetSuggestedName());
      // The search must end with the removal: index i now belongs to another flavor or to none,
      // and a second match would remove the wrong one.
      missing.RemoveFlavorAt(i);
      break;
    }
  }
  count = missing.CountFlavors();
  for (int32 i = 0; i < count; i++) {
    if (missing.GetFlavorAt(i, flavor) != B_OK) {
      printf("CacheFile:  Error 3 in GetFlavorAt(%i/%i)\n", static_cast<int>(i),
             static_cast<int>(count));
      continue;
    }
    printf("Requesting a copy of file [%s] from daddy...\n", flavor.GetSuggestedName());
    // Each flavor travels in a request of its own, because NeedFile and HereIsFile look only at
    // the first flavor of a spec.
    KNFileSpec one;
    one.AddFlavor(flavor);
    BMessage needFile(KN_INTERNAL_NEEDFILE);
    needFile.AddFlat(KN_NAME_FILESPEC, &one);
    needFile.AddString(KN_NAME_TO, "");
    needFile.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
    if (PostReplyMessage(&needFile) != B_OK)
      printf("Warning, KN_INTERNAL_NEEDFILE message post failed\n");
  }
  *pending = new knPendingDownload(this, needed);
  // A download is made even when every flavor was on order already, so each caller gets its own
  // set of callbacks. It starts without any; the caller adds them through *pending.
  pendingDownloads.AddItem(*pending);
  return false;
}

// --- A child asks for a file ----------------------------------------------------

void knNode::NeedFile(BMessage* msg, int32 cid, knOperationTag* tag) {
  // Requests come up from children only. One without a valid connection id, or from the parent, is
  // dropped without an answer.
  if (cid < 0 || cid == GetParentID()) {
    printf("Error, KN_INTERNAL_NEEDFILE with cid=%i (parentID=%i)???\n", static_cast<int>(cid),
           static_cast<int>(GetParentID()));
    return;
  }
  knNodeMessageStream* child = GetChildByCID(cid);
  if (child == nullptr) {
    printf("NEEDFILE:  Couldn't find child???\n");
    return;
  }
  BMessage file;
  bool haveFile = false;
  bool dontSave = false;
  KNFileSpec spec;
  KNFlavor flavor;
  const char* whyNot = nullptr;
  // Except for the wait on the parent, every branch of this chain goes on to the answer below,
  // with or without a file. The child's HereIsFile takes an answer without a file as a failure, so
  // its own work does not wait on. Here whyNot stays null because there is no flavor to describe.
  if (msg->FindFlat(KN_NAME_FILESPEC, &spec) != B_OK || spec.GetFlavorAt(0, flavor) != B_OK) {
    printf("NEEDFILE1:  Couldn't get FileSpec!\n");
  } else if (!knNameStaysBelow(flavor.GetSuggestedName())) {
    printf("NEEDFILE:  File [%s] is outside my cache, I won't send it!\n",
           flavor.GetSuggestedName());
  } else {
    knPendingDownload* pending;
    // The architecture is that of the flavor asked for, not of this machine, so a node can fetch a
    // file for a child that it could not use itself.
    if (CacheFile(spec, &pending, flavor.GetArchitectureBits())) {
      const std::string path = CachePath(flavor);
      // Only what the policy lets this node share leaves it, and only from
      // inside its cache.
      if (!policy->OkayToReadFile(path.c_str())) {
        printf("NEEDFILE:  My KNAccessPolicy won't let me read file [%s]!\n", path.c_str());
        whyNot = "the access policy does not let this node read it";
      } else if (knFileToMessageBelow(GetCacheRoot(), flavor.GetSuggestedName(), &file)) {
        haveFile = true;
        // The file is still put in the answer; the flag only tells the child not to write it again
        // where both nodes keep it.
        dontSave = SharesCache(child, GetCacheRoot());
        counters.filesServed.Add();
      } else {
        whyNot = "it could not be read";
      }
    } else if (pending != nullptr) {
      printf("NEEDFILE:  Request for file [%s] is pending parent...\n", flavor.GetSuggestedName());
      // The callback keeps the connection id and not the stream, since the child may be gone by
      // the time the parent answers.
      pending->AddCallback(new knForwardOnDownloadCallback(*msg, cid));
      if (tag != nullptr)
        pending->AddCallback(new knOpTagCallback(BMessage(KN_INTERNAL_NOOP), &parentTags, tag));
      // No answer goes out now. The child hears from ForwardFile when the file arrives, or from
      // FileUnavailable when it does not.
      return;
    } else {
      printf("NEEDFILE:  CacheFile failed for file [%s]!\n", flavor.GetSuggestedName());
      whyNot = IsRoot() ? "this node has no current copy and no parent to ask"
                        : "no flavor of it is of use here";
    }
  }
  if (whyNot != nullptr)
    printf("NEEDFILE:  Couldn't supply %s to child [%s]: %s.\n", Describe(flavor).c_str(),
           child->GetNodeSpec().GetNodeName(), whyNot);
  // The file goes first: the edits each hop makes to the small fields
  // behind it then move only those.
  BMessage answer(KN_INTERNAL_HEREISFILE);
  if (haveFile) answer.AddMessage(KN_NAME_FILE, &file);
  answer.AddString(KN_NAME_TO, "");
  answer.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  // The spec goes back as the child sent it, so that the child can match it against the flavors
  // its downloads await.
  copyFieldTo(KN_NAME_FILESPEC, B_ANY_TYPE, *msg, answer);
  if (dontSave) answer.AddString(KN_NAME_DONTSAVEFILE, "");
  if (SendMessageToChild(&answer, child) != B_OK)
    printf("NEEDFILE:  Error sending message to child!\n");
}

void knNode::FileUnavailable(int32 cid, const KNFileSpec& spec) {
  knNodeMessageStream* child = GetChildByCID(cid);
  KNFlavor flavor;
  // A child that has left since it asked needs no news.
  if (child == nullptr || spec.GetFlavorAt(0, flavor) != B_OK) return;
  printf("NEEDFILE:  Couldn't supply %s to child [%s]: this node's parent could not supply it.\n",
         Describe(flavor).c_str(), child->GetNodeSpec().GetNodeName());
  // The missing file field is the news. The child's HereIsFile then fails its own downloads, whose
  // forwarding callbacks tell the next level down in the same way.
  BMessage answer(KN_INTERNAL_HEREISFILE);
  answer.AddString(KN_NAME_TO, "");
  answer.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  answer.AddFlat(KN_NAME_FILESPEC, &spec);
  if (SendMessageToChild(&answer, child) != B_OK)
    printf("NEEDFILE:  Error sending message to child!\n");
}

// --- The parent's answer --------------------------------------------------------

void knNode::HereIsFile(BMessage* msg, int32 cid) {
  // Files move down the tree only, so one that arrives from a child is neither stored nor passed
  // on.
  if (cid != GetParentID()) {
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
  // Checked before anything is written: a file that no download awaits, such as a second copy of
  // one already answered, must not replace what is in the cache.
  if (!AwaitsFlavor(flavor)) {
    printf("HEREISFILE:  File [%s] answers no request of mine, I won't save it!\n", name);
    return;
  }
  // Stays false when no file came, the name lies outside the cache, the policy refuses or the
  // write fails. All of these end in the failure callbacks.
  bool saved = false;
  if (msg->HasMessage(KN_NAME_FILE)) {
    const bool dontSave = msg->HasString(KN_NAME_DONTSAVEFILE);
    printf("HEREISFILE:  Got file [%s] from daddy, %s\n", name,
           dontSave ? "don't need to save it!" : "saving it!");
    // The sender keeps the file where this node looks for it, so it counts as saved without a
    // write.
    if (dontSave) {
      saved = true;
    } else if (!knNameStaysBelow(name)) {
      printf("HEREISFILE:  File [%s] is outside my cache, I won't save it!\n", name);
    } else if (policy->OkayToWriteFile(CachePath(flavor).c_str())) {
      BMessage file;
      // The flavor's own time is handed over with the file because Examine accepts a copy only
      // when its time equals the flavor's.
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
  // Needed after a failure too: a flavor left in a download would count as on order, and CacheFile
  // would wait for it instead of asking again.
  FinishDownloads(msg, flavor, saved);
}

bool knNode::AwaitsFlavor(const KNFlavor& flavor) const {
  for (int32 i = 0; i < pendingDownloads.CountItems(); i++) {
    knPendingDownload* download = static_cast<knPendingDownload*>(pendingDownloads.ItemAt(i));
    if (download->GetModifiedFileSpec().IndexOf(flavor) >= 0) return true;
  }
  return false;
}

void knNode::FinishDownloads(const BMessage* hereIsFile, const KNFlavor& flavor, bool saved) {
  // Runs from the end so that removing a download does not shift those still to be visited.
  for (int32 i = pendingDownloads.CountItems() - 1; i >= 0; i--) {
    knPendingDownload* download = static_cast<knPendingDownload*>(pendingDownloads.ItemAt(i));
    KNFileSpec& awaited = download->GetModifiedFileSpec();
    // Skips downloads that do not wait for this flavor and those that still wait for others. One
    // that awaits A and B stays in the table when A is answered and finishes when B is.
    if (awaited.RemoveFlavor(flavor) != B_OK || awaited.CountFlavors() > 0) continue;
    // From here until the delete below, the download belongs to this loop and not to the table.
    pendingDownloads.RemoveItem(i);
    if (saved) {
      // The callbacks run after the file was stored, so they can load it from the cache.
      // DoCallbacks collects the names of the waiting children in this message, and ForwardFile
      // then takes it over and deletes it.
      BMessage* forward = new BMessage(KN_INTERNAL_HEREISFILE);
      copyFieldTo(KN_NAME_FILESPEC, B_ANY_TYPE, *hereIsFile, *forward);
      forward->AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
      download->DoCallbacks(forward);
      ForwardFile(forward, *hereIsFile);
    } else {
      download->PostFailures();
    }
    delete download;
  }
}

void knNode::ForwardFile(BMessage* hereIsFile, const BMessage& received) {
  // Children that keep their files where this node does are told not to
  // write them again; a name no child has any more is dropped.
  std::vector<std::string> sharing;
  std::vector<std::string> separate;
  const char* name;
  for (int32 i = 0; hereIsFile->FindString(KN_NAME_TO, i, &name) == B_OK; i++) {
    for (int32 c = 0; c < children.CountItems(); c++) {
      knNodeMessageStream* child = static_cast<knNodeMessageStream*>(children.ItemAt(c));
      if (strcmp(child->GetNodeSpec().GetNodeName(), name) != 0) continue;
      (SharesCache(child, GetCacheRoot()) ? sharing : separate).push_back(name);
      break;
    }
  }
  // Removed so that the field copy below does not give both posts every target. With targets a, b
  // and c, of which b shares the cache, one post names a and c, and the other names b and carries
  // the don't-save field.
  hereIsFile->RemoveName(KN_NAME_TO);
  // The file is large as a rule. It goes first and the small fields behind
  // it, so that the edits each hop makes to those (the targets, the
  // connection id) move only them; it is stored once per post, straight from
  // the message that brought it.
  BMessage file;
  const bool haveFile = received.FindMessage(KN_NAME_FILE, &file) == B_OK;
  std::vector<const std::vector<std::string>*> groups;
  // A group without children gets no post, so nothing is sent when no child waits.
  if (!separate.empty()) groups.push_back(&separate);
  if (!sharing.empty()) groups.push_back(&sharing);
  for (const std::vector<std::string>* group : groups) {
    BMessage* post = new BMessage(KN_INTERNAL_HEREISFILE);
    if (haveFile) post->AddMessage(KN_NAME_FILE, &file);
    const char* field;
    type_code type;
    for (int32 i = 0; hereIsFile->GetInfo(B_ANY_TYPE, i, &field, &type) == B_OK; i++)
      copyFieldTo(field, type, *hereIsFile, *post);
    for (const std::string& child : *group) post->AddString(KN_NAME_TO, child.c_str());
    if (group == &sharing) post->AddString(KN_NAME_DONTSAVEFILE, "");
    // A post that was sent is no longer this function's; one that failed still is and must be
    // deleted. The other group is tried either way.
    if (GetMessenger().SendOwnedMessage(post) != B_OK) {
      printf("KN_INTERNAL_HEREISFILE:  Error sending HEREISFILE message to myself?\n");
      delete post;
    }
  }
  delete hereIsFile;
}
