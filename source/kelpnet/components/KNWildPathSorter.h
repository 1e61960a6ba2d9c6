// KNWildPathSorter: the sorter every node makes for itself, named
// "wildpath". It routes by the node paths in "knTo" (one component per hop,
// each a simple expression; "/" leads from the root, ".." upward) and by the
// worker-name patterns in "knToWorkers". Used from its node's thread only.
#ifndef _KN_WILD_PATH_SORTER_H
#define _KN_WILD_PATH_SORTER_H

#include "KNSorter.h"

class KNStringMatcher;

class KNWildPathSorter : public KNSorter {
 public:
  KNWildPathSorter();
  explicit KNWildPathSorter(BMessage* archive);
  virtual ~KNWildPathSorter();

  // Null unless the archive names the class "KNWildPathSorter".
  static BArchivable* Instantiate(BMessage* archive);
  // Adds, after the inherited fields, the compiler's type name of the class
  // as one more "class" value.
  status_t Archive(BMessage* into, bool deep = true) const override;

  const char* GetName() const override;  // "wildpath"

  bool DoesMessageGoToNode(BMessage& message, const KNNodeSpec& spec, uint32 flags) override;
  bool DoesMessageDistributeLocally(BMessage& message) override;
  // Consumes this hop's component of every "knTo" value; values left empty
  // are removed.
  void BeforeMessageRelay(BMessage& message) override;
  bool DoesMessageGoToWorker(BMessage& message, const char* workerName) override;

  // Whether the message has "knTo" values and every one names this node
  // itself. Such a message goes to no node (DoesMessageGoToNode is false for
  // every one, the parent included), is distributed locally, and
  // BeforeMessageRelay removes its "knTo": its node may skip those calls.
  bool AddressesOnlyThisNode(const BMessage& message) const;

  // Whether the path value leads to the candidate `spec` (or, with
  // `towardParent`, up toward the parent) from this sorter's node.
  bool ParsePath(const char* path, const KNNodeSpec& spec, bool towardParent);
  // The text before the first '/' of `path`, cut to `size` - 1 bytes.
  void GetFirstPartOfPath(const char* path, char* out, int size) const;
  // Whether the whole `name` matches the simple expression `pattern`
  // (case-sensitive).
  bool DoesWildcardMatch(const char* pattern, const char* name);

 private:
  virtual void _KNWildPathSorter1();
  virtual void _KNWildPathSorter2();
  virtual void _KNWildPathSorter3();
  virtual void _KNWildPathSorter4();

  bool IsAtRoot() const;
  // Failure lines go through the node's debug output, or to standard output
  // while the sorter belongs to no node.
  void Report(const char* fmt, ...) const __attribute__((format(__printf__, 2, 3)));

  // Owned by the node's thread.
  KNStringMatcher* matcher;  // owned
  // Whether matcher holds `pattern` compiled from the last wildcard test,
  // so that one pattern tried against many names is compiled once.
  bool matcherCompiled;
};

#endif  // _KN_WILD_PATH_SORTER_H
