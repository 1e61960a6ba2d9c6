// KNAccessPolicy: decides who may connect, which files may be written or read
// and which objects may be instantiated, and supplies the defaults for debug
// output, thread priority, transmission encoding and the bound of send queues. Exactly one owner (a
// node, acceptor or connection) deletes it. Asked from several threads: the
// base keeps no state; a subclass with mutable state guards it itself.
#ifndef _KN_ACCESS_POLICY_H
#define _KN_ACCESS_POLICY_H

#include <KNComponent.h>
#include <KNNodeSpec.h>

class KNDirectConnection;

class KNAccessPolicy : public KNComponent {
 public:
  KNAccessPolicy();
  explicit KNAccessPolicy(BMessage* archive);
  ~KNAccessPolicy() override;

  status_t Archive(BMessage* archive, bool deep = true) const override;

  // The server program's start (after its listening attempt) and end.
  virtual void OnServerStartup();
  virtual void OnServerShutdown();

  // Where to listen: only the port and the node spec's message are used; the
  // listener fills in host and port.
  virtual KNNodeSpec GetListeningLocation() = 0;

  // Whether to admit an incoming identity; its host name is already the
  // peer's looked-up name.
  virtual bool OkayToAcceptConnection(KNNodeSpec& identity) = 0;

  // A session acceptor admitted `session` and asks before it starts it
  // itself; false rejects the session. The default starts it.
  virtual bool OnSessionAccepted(KNDirectConnection& session);

  // A node's construction (last step) and destruction.
  virtual void OnNodeStartup();
  virtual void OnNodeShutdown();

  virtual bool OkayToWriteFile(const char* path) = 0;
  virtual bool OkayToReadFile(const char* path) = 0;
  virtual bool OkayToInstantiateObject(const BMessage& archive) = 0;

  // The policy of a new local child (owned by the caller), or null to have
  // the node clone this one through its archive.
  virtual KNAccessPolicy* MakeNodePolicy();

  virtual int32 GetDefaultDebugLevel();
  virtual int32 GetDefaultThreadPriority();
  virtual int32 GetDefaultTransmissionEncoding();

  // Whether a node takes from one of its children an ADDCOMPONENTS whose
  // items would load code into it or fill its cache ("knSorters",
  // "knWorkers", "knFiles"). The base takes none. (It holds the first slot
  // that was reserved, so policies built before keep their layout.)
  virtual bool OkayToAcceptCommandFromChild(const BMessage& command);

  // How many flattened bytes a connection made under this policy queues for
  // sending before its posters wait (a stream's spec message may say
  // otherwise with "knSendQueueLimit"). 8 MiB; a value that is not positive
  // means that default. (It holds the second slot that was reserved.)
  virtual int32 GetDefaultSendQueueLimit();

 private:
  virtual void _KNAccessPolicy3();
  virtual void _KNAccessPolicy4();
  virtual void _KNAccessPolicy5();
  virtual void _KNAccessPolicy6();
  virtual void _KNAccessPolicy7();
  virtual void _KNAccessPolicy8();
};

#endif  // _KN_ACCESS_POLICY_H
