// KNSorter: decides at one node where a message goes next: up to the parent,
// down to which children and links, and whether (and to which of) the node's
// own workers. A node asks its sorters only from its own thread and only
// while they belong to it.
#ifndef _KN_SORTER_H
#define _KN_SORTER_H

#include "KNComponent.h"

class KNNodeSpec;

class KNSorter : public KNComponent {
 public:
  KNSorter();
  explicit KNSorter(BMessage* archive);
  virtual ~KNSorter();

  status_t Archive(BMessage* into, bool deep = true) const override;

  // Whether the message goes to the candidate described by `spec` and the
  // stream flags: KN_STREAM_FLAG_PARENT asks about the way up (the node spec is
  // then the node's own), KN_STREAM_FLAG_LOCAL tells a candidate in this
  // process, KN_STREAM_FLAG_SYMLINK a symbolic link.
  virtual bool DoesMessageGoToNode(BMessage& message, const KNNodeSpec& spec, uint32 flags) = 0;
  // Whether the node itself is a target.
  virtual bool DoesMessageDistributeLocally(BMessage& message) = 0;
  // Rewrites the message for the next hop, after every decision above; by
  // default nothing.
  virtual void BeforeMessageRelay(BMessage& message);
  // Rewrites the message before the node's workers see it; by default
  // nothing.
  virtual void BeforeLocalMessageDistribute(BMessage& message);
  // Asked for each interested worker; true by default.
  virtual bool DoesMessageGoToWorker(BMessage& message, const char* workerName);

 private:
  virtual void _KNSorter1();
  virtual void _KNSorter2();
  virtual void _KNSorter3();
  virtual void _KNSorter4();
};

#endif  // _KN_SORTER_H
