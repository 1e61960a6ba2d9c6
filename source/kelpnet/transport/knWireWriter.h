// knWireWriter: the send side of a connection's message stream. Messages and
// batch envelopes go onto a socket stream as their flattened bytes, with no
// envelope ever assembled: small pieces are gathered in one fixed staging
// buffer and a large message leaves straight from its own storage, together
// with what is staged, in one gathering send. A message is kept until the
// socket has taken all of its bytes, so that a failed send tells which
// messages never left. One thread uses a writer.
#ifndef _KN_WIRE_WRITER_H
#define _KN_WIRE_WRITER_H

#include <List.h>
#include <Message.h>
#include <SupportDefs.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "knSockIO.h"

class knWireWriter {
 public:
  explicit knWireWriter(knSockIO& stream);
  ~knWireWriter();
  knWireWriter(const knWireWriter&) = delete;
  knWireWriter& operator=(const knWireWriter&) = delete;

  // The flattened bytes of `message`, which the writer takes. False once a
  // send has failed or the message could not be flattened (it is then among
  // the unsent).
  bool AddMessage(std::unique_ptr<BMessage> message);
  // One batch envelope (what KN_ENCODING_BATCH, the messages under "m" in
  // order): the bytes CoalesceMessages' envelope flattens to. Takes the
  // messages; `messages` is left empty. REQUIRES: 1 to knMaxBatchCount
  // messages whose envelope stays within knMaxEnvelopeSize (see
  // BatchEnvelopeSize).
  bool AddBatch(std::vector<std::unique_ptr<BMessage>>& messages);
  // Sends what is staged. False when a send failed, now or before.
  bool Flush();

  // After a failure: moves every message the socket did not take whole into
  // `out`, oldest first (an envelope's messages all go when any of its bytes
  // did not leave). The writer is then empty.
  void TakeUnsent(BList& out);
  // The system's error number of the failed send, or 0.
  int LastError() const;
  // Whether a message could not be flattened (rather than a send failing).
  bool FlattenFailed() const { return flattenFailed; }

  // The flattened size of the batch envelope of messages whose flattened
  // sizes add up to `payload` bytes, `count` of them.
  static uint64 BatchEnvelopeSize(uint64 payload, int32 count);

  // The bytes the socket has taken so far.
  uint64 BytesTaken() const { return taken; }
  // Used by the flattening of a message: `size` bytes of it.
  bool Put(const void* bytes, size_t size);

 private:
  struct Held {
    std::unique_ptr<BMessage> message;
    uint64 end;  // where its bytes (or its envelope's) end in the stream
  };

  bool sendStaged(const void* extra, size_t extraSize);
  void releaseTaken();

  knSockIO& stream;
  char* stage;  // 64-byte aligned, kStageCapacity bytes
  size_t staged = 0;
  uint64 submitted = 0;  // bytes handed to the writer
  uint64 taken = 0;      // bytes the socket took
  bool failed = false;
  bool flattenFailed = false;
  std::deque<Held> held;
};

#endif  // _KN_WIRE_WRITER_H
