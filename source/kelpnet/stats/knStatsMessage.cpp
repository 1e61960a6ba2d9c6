/*
 * Writes one connection's peer, encoding and traffic counters as flat fields of a caller's
 * message. The overload taking a connection engine only fetches these from it and passes them to
 * the other, which does the writing.
 */
#include "knStatsMessage.h"

#include <KelpnetDefs.h>
#include <knSharedConnectionImp.h>

void knAddConnectionStats(BMessage& out, knSharedConnectionImp& engine) {
  knAddConnectionStats(out, engine.GetCounters(), engine.GetPeerAddress(),
                       engine.GetTransmissionEncoding());
}

void knAddConnectionStats(BMessage& out, const knConnectionCounters& counters,
                          const std::string& peer, int32 encoding) {
  out.AddString(KN_NAME_STATS_PEER, peer.c_str());
  out.AddInt32(KN_NAME_TRANSMISSIONENCODING, encoding);
  // The table holds references, so each counter is read in the loop below; while traffic flows,
  // the fields need not stem from the same instant.
  const struct {
    const char* name;
    const knCounter& counter;
  } values[] = {
      {KN_NAME_STATS_SENT, counters.sent},
      {KN_NAME_STATS_RECEIVED, counters.received},
      {KN_NAME_STATS_BYTESBEFORE, counters.bytesBeforeEncoding},
      {KN_NAME_STATS_BYTESSENT, counters.bytesSent},
      {KN_NAME_STATS_BYTESRECEIVED, counters.bytesReceived},
      {KN_NAME_STATS_FRAMERECEIVED, counters.frameReceived},
      {KN_NAME_STATS_FRAMETOTAL, counters.frameTotal},
  };
  for (const auto& value : values) out.AddInt64(value.name, int64(value.counter.Get()));
}
