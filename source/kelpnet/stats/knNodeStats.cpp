// A node's answer to KN_INTERNAL_GETSTATS: its identity, components and
// counters under "knStats" in its success replies.
#include <KNSorter.h>
#include <KNStatusListener.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <knNode.h>
#include <knStatsMessage.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// Message fields have no unsigned 64-bit type in use here, so counts travel as int64 with their
// bits unchanged.
void AddCount(BMessage& out, const char* name, uint64 value) { out.AddInt64(name, int64(value)); }

// Asked of the system at each call; a failed query gives "", so the stats still carry a host name
// field.
std::string HostName() {
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof name) != 0) return "";
  // gethostname may leave a truncated name without its terminator, so the last byte is set by
  // hand.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace

// Code 1 means success; any other code counts as a failure. The guard matters because a negative
// `posted`, cast to uint64, would add a huge number to a total.
void knNode::CountReplies(int32 code, int32 posted) {
  if (posted <= 0) return;
  (code == 1 ? counters.replies : counters.failureReplies).Add(uint64(posted));
}

// Without a success reply nobody would receive the figures, so nothing is gathered. Otherwise one
// snapshot is taken and put into each success reply, so that all of them report the same numbers.
void knNode::GetStats(BMessage* command) {
  if (!command->HasMessage(KN_NAME_ONSUCCESS)) return;
  BMessage stats;
  AddStats(stats);
  BMessage reply;
  for (int32 i = 0; command->FindMessage(KN_NAME_ONSUCCESS, i, &reply) == B_OK; i++) {
    reply.AddMessage(KN_NAME_STATS, &stats);
    // FindMessage filled `reply` with a copy, so the extended reply has to be put back at the same
    // index before the replies are posted.
    command->ReplaceMessage(KN_NAME_ONSUCCESS, i, &reply);
  }
  PostSystemReplyMessages(command, 1, nullptr);
}

void knNode::AddStats(BMessage& stats) {
  stats.AddString(KN_NAME_PATH, nodePath != nullptr ? nodePath : "");
  stats.AddString(KN_NAME_HOSTNAME, HostName().c_str());
  stats.AddInt32(KN_NAME_STATS_PID, int32(getpid()));
  stats.AddInt32(KN_NAME_TRANSMISSIONENCODING, transmissionEncoding);

  AddCount(stats, KN_NAME_STATS_IN, counters.in.Get());
  AddCount(stats, KN_NAME_STATS_OUT, counters.out.Get());
  AddCount(stats, KN_NAME_STATS_TOWORKERS, counters.toWorkers.Get());
  AddCount(stats, KN_NAME_STATS_REPLIES, counters.replies.Get());
  AddCount(stats, KN_NAME_STATS_FAILURES, counters.failureReplies.Get());
  AddCount(stats, KN_NAME_STATS_FILESSERVED, counters.filesServed.Get());
  AddCount(stats, KN_NAME_STATS_FILESRECEIVED, counters.filesReceived.Get());
  const int32 queued = CountMessages();
  // Sampling the depth just read, before the high mark is reported, keeps that mark from falling
  // below the depth beside it.
  counters.SampleQueue(queued);
  AddCount(stats, KN_NAME_STATS_QUEUE, uint64(queued));
  AddCount(stats, KN_NAME_STATS_QUEUEHIGH, counters.queueHigh.Get());
  BMessage dropped;
  uint64 drops = 0;
  // Reasons with a zero count are written too, so the set of fields stays the same from one answer
  // to the next.
  for (int reason = 0; reason < kDropReasonCount; reason++) {
    const uint64 count = counters.dropped[reason].Get();
    drops += count;
    AddCount(dropped, knDropReasonName(knDropReason(reason)), count);
  }
  AddCount(stats, KN_NAME_STATS_DROPS, drops);
  stats.AddMessage(KN_NAME_STATS_DROPPED, &dropped);

  for (KNSorter* sorter : sorters) stats.AddString(KN_NAME_SORTERS, sorter->GetName());
  for (int32 i = 0; i < workers.CountItems(); i++) {
    KNWorker* worker = workers.ItemAt(i);
    // `workerCounters` runs parallel to `workers`: the entry at index i must belong to the worker
    // at index i, so both have to change together.
    const knWorkerCounters& counted = *workerCounters[size_t(i)];
    const uint64 handled = counted.handled.Get();
    const uint64 delivered = counted.delivered.Get();
    BMessage entry;
    entry.AddString(KN_NAME_NODENAME, worker->GetName());
    entry.AddInt32(KN_NAME_WORKERID, worker->GetId());
    // The subtraction is unsigned. With 10 delivered and 7 handled the queue is 3, but 7 against 8
    // would wrap to an enormous value, so it is reported as 0.
    AddCount(entry, KN_NAME_STATS_QUEUE, delivered > handled ? delivered - handled : 0);
    AddCount(entry, KN_NAME_STATS_HANDLED, handled);
    stats.AddMessage(KN_NAME_STATS_WORKERS, &entry);
  }
  if (parentCounters != nullptr) {
    BMessage parent;
    knAddConnectionStats(parent, *parentCounters, parentPeer, parentEncoding);
    stats.AddMessage(KN_NAME_STATS_PARENT, &parent);
  }
  // Children (links this node asked for among them), then the links other
  // nodes made to this one.
  auto addStream = [&](knNodeMessageStream* stream, bool incoming) {
    const bool link = incoming || (stream->GetFlags() & KN_STREAM_FLAG_SYMLINK) != 0;
    const char* name = stream->GetNodeSpec().GetNodeName();
    // A stream without a node name is listed as "", so each stream keeps a place in one of the two
    // lists.
    stats.AddString(link ? KN_NAME_SYMLINKS : KN_NAME_CHILDREN, name != nullptr ? name : "");
    BMessage entry;
    entry.AddInt32(KN_NAME_CID, stream->GetID());
    entry.AddString(KN_NAME_NODENAME, name != nullptr ? name : "");
    entry.AddBool(KN_NAME_STATS_LINK, link);
    AddCount(entry, KN_NAME_STATS_TOSTREAM, stream->GetCounters().toStream.Get());
    AddCount(entry, KN_NAME_STATS_FROMSTREAM, stream->GetCounters().fromStream.Get());
    stream->AddConnectionStats(entry);
    stats.AddMessage(KN_NAME_STATS_STREAMS, &entry);
  };
  for (knNodeMessageStream* child : children) addStream(child, false);
  for (knNodeMessageStream* link : links.GetIncomingLinks()) addStream(link, true);
}
