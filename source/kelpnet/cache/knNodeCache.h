// knNodeCache: a node's file cache. It looks files up below the node's cache
// root, asks the parent for the missing ones and keeps the work that waits
// for them (the pending downloads), answers its children's requests, and
// stores the files that arrive and passes them on to the children that wait
// for them. Owned by its node and used on the node's thread only; it reaches
// the node through knNodeCacheHost.
#ifndef _KN_NODE_CACHE_H
#define _KN_NODE_CACHE_H

#include <KNFileSpec.h>
#include <Message.h>
#include <SupportDefs.h>
#include <knTypedList.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

class KNAccessPolicy;
class KNDistributableObject;
class KNFlavor;
class KNNodeSpec;
class knNode;
class knNodeMessageStream;
class knOperationTag;
class knOperationTagHolder;
class knPendingDownload;
struct knNodeCounters;

// What the file cache asks of the node it belongs to.
class knNodeCacheHost {
 public:
  // Whether the node is the root of its tree, which has no parent to ask.
  virtual bool IsTreeRoot() const = 0;
  // The connection id the parent's messages arrive with.
  virtual int32 ParentCID() const = 0;
  // The child stream with connection id `cid`, or null.
  virtual knNodeMessageStream* ChildWithCID(int32 cid) const = 0;
  // The first child stream whose node name is `name`, or null.
  virtual knNodeMessageStream* ChildNamed(const char* name) const = 0;
  virtual const char* SystemSorterName() const = 0;
  // Sends `msg` (which stays the caller's) towards the parent.
  virtual status_t SendUp(BMessage* msg) = 0;
  // Hands `msg` to the child's looper, first naming this node as the sender
  // when the child lives in this process.
  virtual status_t SendDown(std::unique_ptr<BMessage> msg, knNodeMessageStream* child) = 0;
  // Posts `msg` to the node itself, which relays it to the children its
  // "knTo" entries name.
  virtual status_t PostToSelf(std::unique_ptr<BMessage> msg) = 0;
  // `msg`, the message the node is handling, detached from its looper so that
  // the cache may pass it on; a copy when `msg` is not that message.
  virtual std::unique_ptr<BMessage> TakeHandledMessage(BMessage* msg) = 0;
  // A line of the node's debug output, formatted as printf does.
  virtual void CacheDebugLine(const char* fmt, va_list args) = 0;

 protected:
  ~knNodeCacheHost() = default;
};

class knNodeCache {
 public:
  // `node` is the node its pending downloads wait in (their callbacks act
  // on the whole node); `policy`, `counters` and `parentTags` are the node's,
  // and outlive the cache. `cacheRoot` is the root the node spec names.
  knNodeCache(knNodeCacheHost& host, knNode* node, KNAccessPolicy& policy, knNodeCounters& counters,
              knOperationTagHolder& parentTags, const char* cacheRoot);
  ~knNodeCache();

  knNodeCache(const knNodeCache&) = delete;
  knNodeCache& operator=(const knNodeCache&) = delete;

  // True when every flavor of `spec` usable on `architectureBits` is in the
  // cache with the size and time the file spec states. Otherwise false, with
  // *pending the download (owned by the cache) that now waits for the
  // missing flavors, or null when they cannot be had. Asks the parent for
  // each missing flavor that is not on order already.
  bool CacheFile(const KNFileSpec& spec, knPendingDownload** pending, uint32 architectureBits);

  // KN_INTERNAL_NEEDFILE from the child `cid`: the file, or the news that
  // there is none, or a wait for it to come from the parent.
  void NeedFile(BMessage* msg, int32 cid, knOperationTag* tag);
  // Tells the child `cid`, which asked for the one flavor of `spec`, that
  // this node could not get it from its own parent.
  void FileUnavailable(int32 cid, const KNFileSpec& spec);
  // KN_INTERNAL_HEREISFILE from the parent: stores the file and finishes the
  // downloads that wait for it. `msg` is the message the node is handling;
  // it may be taken to pass the file on.
  void HereIsFile(BMessage* msg, int32 cid);

  // Deletes the pending downloads without running their callbacks.
  void DropPendingDownloads();

  // Where the cache keeps the flavor's file: its suggested name, below the
  // cache root when it is relative.
  std::string CachePath(const KNFlavor& flavor) const;
  // The cache root ("" for the working directory).
  const char* GetCacheRoot() const;
  // The cache root a node spec names ("" for the working directory).
  static const char* CacheRootOf(const KNNodeSpec& spec);
  // KNCreateDistributableObject of `archive`, loading its add-ons from the
  // cache.
  KNDistributableObject* CreateCachedObject(const BMessage& archive) const;

 private:
  // The passes of CacheFile over the flavors still missing, in order.
  // Takes out those whose file is here and current.
  void DropCurrentFlavors(KNFileSpec& missing);
  // False, with a line for each, when a flavor names a file outside the
  // cache: one that no parent sends and no node stores.
  bool NamesOnlyCachedFiles(const KNFileSpec& missing);
  // Takes out those that a pending download already waits for.
  void DropFlavorsOnOrder(KNFileSpec& missing);
  // One KN_INTERNAL_NEEDFILE to the parent for each flavor.
  void RequestFromParent(const KNFileSpec& missing);
  // A new pending download waiting for `needed`.
  knPendingDownload* OpenDownload(const KNFileSpec& needed);

  // The cached file of `flavor` for the child that asked, in *file, when the
  // policy lets it be read; *dontSave when the child keeps its files where
  // this node does. False with the reason in *whyNot.
  bool ReadForChild(const KNFlavor& flavor, knNodeMessageStream* child, BMessage* file,
                    bool* dontSave, const char** whyNot);
  // The KN_INTERNAL_HEREISFILE for the child's `request`, with `file` when
  // there is one.
  void AnswerChild(knNodeMessageStream* child, const BMessage& request, const BMessage* file,
                   bool dontSave);

  // Whether a pending download waits for the flavor.
  bool AwaitsFlavor(const KNFlavor& flavor) const;
  // The flavor has been answered: the downloads it was the last wait of,
  // from the last one made to the first, taken out of the table.
  std::vector<knOwningList<knPendingDownload>::Pointer> TakeFinished(const KNFlavor& flavor);
  // Runs the callbacks of those downloads and passes the file on (or posts
  // their failures when it was not `saved`).
  void FinishDownloads(BMessage* received, const KNFlavor& flavor, bool saved);
  // Posts the file of `received` to this node for the children `forward`
  // names ("knTo"), split by whether each keeps its files in this node's
  // cache. With `mayTake`, the last post is `received` itself.
  void ForwardFile(const BMessage& forward, BMessage* received, bool mayTake);
  // A KN_INTERNAL_HEREISFILE holding the file of `received` alone: `received`
  // itself, its other fields removed, when `take` is set and it holds one
  // file; otherwise a new message with a copy of the file.
  std::unique_ptr<BMessage> FilePost(BMessage* received, bool take);

  // A line of the node's debug output.
  void printf(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

  knNodeCacheHost& host;
  knNode* const node;
  KNAccessPolicy& policy;
  knNodeCounters& counters;
  knOperationTagHolder& parentTags;
  const std::string cacheRoot;
  // Files on order from the parent, in the order they were asked for.
  knOwningList<knPendingDownload> pendingDownloads;
};

#endif  // _KN_NODE_CACHE_H
