// KNNodeSpec: the identity of one node (its name, the host and port of the
// server that runs it, and a free-form spec message), flattenable so that it
// travels in messages and over sockets. A spec keeps private copies of every
// string it is given. A plain value: one thread at a time.
#ifndef _KN_NODE_SPEC_H
#define _KN_NODE_SPEC_H

#include <Flattenable.h>
#include <Message.h>

#include "KelpnetDefs.h"

class KNNodeSpec : public BFlattenable {
 public:
  // Each starts from the cleared state (no names, port 2958, empty spec
  // message) and then sets what it is given.
  KNNodeSpec();
  explicit KNNodeSpec(const char* nodeName);
  KNNodeSpec(const char* nodeName, const BMessage& specMessage);
  KNNodeSpec(const char* nodeName, const char* hostName);
  KNNodeSpec(const char* nodeName, const char* hostName, const BMessage& specMessage);
  KNNodeSpec(const char* nodeName, const char* hostName, int port);
  KNNodeSpec(const char* nodeName, const char* hostName, int port, const BMessage& specMessage);
  KNNodeSpec(const KNNodeSpec& other);
  virtual ~KNNodeSpec();

  KNNodeSpec& operator=(const KNNodeSpec& other);

  // Equal when the effective ports, host names and node names are; the node spec
  // messages are not compared.
  bool operator==(const KNNodeSpec& other) const;
  bool operator!=(const KNNodeSpec& other) const;

  // The node name, else the host name, else "".
  const char* GetNodeName() const;
  void SetNodeName(const char* name);  // copies; null clears
  // The host name, else "".
  const char* GetHostName() const;
  void SetHostName(const char* name);  // copies; null clears (a local node)
  // The stored port when a host is set, else 0.
  uint32 GetPortNumber() const;
  void SetPortNumber(uint32 port);

  BMessage& GetSpecMessage();
  const BMessage& GetConstSpecMessage() const;

  // 1 to 511 bytes, neither "." nor "..", and no '/'.
  virtual bool IsNodeNameValid() const;

  void PrintToStream() const;

  // Empties `out` and fills it with the message that the flat form holds.
  void MakeFlatMessage(BMessage& out) const;

  bool IsFixedSize() const override;
  type_code TypeCode() const override;
  ssize_t FlattenedSize() const override;
  status_t Flatten(void* buffer, ssize_t size) const override;
  // A wrong type code is B_ERROR, a damaged buffer the message's error; in
  // both cases the node spec stays as it was.
  status_t Unflatten(type_code code, const void* buffer, ssize_t size) override;

 private:
  void Clear();

  char* nodeNameCopy;  // malloc'ed copy or null
  char* hostNameCopy;  // malloc'ed copy or null
  uint32 portNumber;
  BMessage specFields;
};

#endif  // _KN_NODE_SPEC_H
