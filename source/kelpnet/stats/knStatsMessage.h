// How counters are written into a "knStats" message (the field names are in
// KelpnetDefs.h). Plain functions; whoever calls them owns the message.
#ifndef _KN_STATS_MESSAGE_H
#define _KN_STATS_MESSAGE_H

#include <Message.h>
#include <knCounters.h>

#include <string>

class knSharedConnectionImp;

// A connection's peer address, encoding and traffic.
void knAddConnectionStats(BMessage& out, const knConnectionCounters& counters,
                          const std::string& peer, int32 encoding);
void knAddConnectionStats(BMessage& out, knSharedConnectionImp& engine);

#endif  // _KN_STATS_MESSAGE_H
