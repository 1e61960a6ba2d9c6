// knPendingDownload: work a node keeps waiting while files are on order from
// its parent, with the callbacks that run when they arrive. A download owns
// its callbacks; the node's file cache (knNodeCache) owns its downloads. Used
// only on the thread of the node that waits.
#ifndef _KN_PENDING_DOWNLOAD_H
#define _KN_PENDING_DOWNLOAD_H

#include <KNFileSpec.h>
#include <Message.h>
#include <SupportDefs.h>
#include <knTypedList.h>

#include <memory>

class knNode;
class knOperationTag;
class knOperationTagHolder;
class knPendingDownloadCallback;

class knPendingDownload {
 public:
  // Both specs start as `spec`.
  knPendingDownload(knNode* node, const KNFileSpec& spec);
  // Deletes the callbacks without running them.
  ~knPendingDownload();

  knPendingDownload(const knPendingDownload&) = delete;
  knPendingDownload& operator=(const knPendingDownload&) = delete;

  // Makes this download the callback's owner.
  void AddCallback(std::unique_ptr<knPendingDownloadCallback> callback);

  // Runs every callback in order; each child connection id a callback
  // returns adds that child's node name to `hereIsFile` as a "knTo" entry.
  void DoCallbacks(BMessage* hereIsFile);
  // The failure of each callback, in order.
  void PostFailures();

  knNode* GetNode() const;
  const KNFileSpec& GetFileSpec() const;
  // The flavors still awaited; the node takes a flavor out when it arrives.
  KNFileSpec& GetModifiedFileSpec();

 private:
  knNode* const node;
  const KNFileSpec fileSpec;
  KNFileSpec modifiedFileSpec;
  knOwningList<knPendingDownloadCallback> callbacks;
};

// What to do for one piece of waiting work. The base answers with the
// success or failure replies of the message that caused the wait, regarding
// the download's spec stripped to this machine.
class knPendingDownloadCallback {
 public:
  // Keeps the code and the "knOnSuccess" and "knOnFailure" lists of `cause`.
  explicit knPendingDownloadCallback(const BMessage& cause);
  virtual ~knPendingDownloadCallback();

  knPendingDownloadCallback(const knPendingDownloadCallback&) = delete;
  knPendingDownloadCallback& operator=(const knPendingDownloadCallback&) = delete;

  // The file is here. -1, or the connection id of a child that waits for a
  // copy of it.
  virtual int32 DoCallback();
  virtual void PostSuccessMessage();
  virtual void PostFailureMessage();

 protected:
  friend class knPendingDownload;

  knNode* GetNode() const;
  const BMessage& GetMessage() const;
  // The file spec of the download this callback waits in.
  const KNFileSpec& GetDownloadSpec() const;

 private:
  knPendingDownload* owner;  // set when added to a download
  BMessage message;
};

// Holds one reference on an operation so that it cannot complete while the
// download waits; releases it whether the file comes or not.
class knOpTagCallback : public knPendingDownloadCallback {
 public:
  // Attaches `tag` to `holder` at once.
  knOpTagCallback(const BMessage& cause, knOperationTagHolder* holder, knOperationTag* tag);
  int32 DoCallback() override;
  void PostFailureMessage() override;

 private:
  void Release();

  const int32 tagID;
  knOperationTagHolder* const holder;  // the node's, outlives the callback
};

// A child asked for the file: it gets a copy when it arrives, and the news
// when it does not, so that its own waiting work fails rather than waits.
class knForwardOnDownloadCallback : public knPendingDownloadCallback {
 public:
  knForwardOnDownloadCallback(const BMessage& cause, int32 cid);
  int32 DoCallback() override;
  void PostFailureMessage() override;

 private:
  const int32 cid;
};

// A component whose add-on is on order: made and added to the node when the
// add-on arrives.
class knInstantiateOnDownloadCallback : public knPendingDownloadCallback {
 public:
  knInstantiateOnDownloadCallback(const BMessage& cause, const BMessage& archive);
  int32 DoCallback() override;
  virtual void PostSuccessMessageWithString(const char* regarding);

 private:
  const BMessage archive;
};

// What a reply about a file names: the flavors of `spec` usable here, or the
// whole spec when none is, so that the reply still says which file it was.
KNFileSpec knRegardingFileSpec(const KNFileSpec& spec);

#endif  // _KN_PENDING_DOWNLOAD_H
