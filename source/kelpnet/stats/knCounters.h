// The counters of nodes, streams, connections and workers. Bumping one is a
// relaxed atomic operation, never a lock, so that counting costs the paths it
// watches next to nothing; any thread may read one at any time and sees a
// value that was true a moment ago. Totals only grow.
#ifndef _KN_COUNTERS_H
#define _KN_COUNTERS_H

#include <SupportDefs.h>

#include <atomic>

// Counters that different threads bump sit on cache lines of their own, so
// that counting never makes two threads fight over one line.
constexpr size_t knCacheLine = 64;

// Bumped by one thread only (the owner of what it counts): a plain load and
// store, no read-modify-write.
class knCounter {
 public:
  void Add(uint64 count = 1) {
    value.store(value.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
  }
  void Set(uint64 count) { value.store(count, std::memory_order_relaxed); }
  uint64 Get() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64> value{0};
};

// Bumped by any number of threads.
class knSharedCounter {
 public:
  void Add(uint64 count = 1) { value.fetch_add(count, std::memory_order_relaxed); }
  uint64 Get() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64> value{0};
};

// Why a node let a message go without handing it on.
enum knDropReason {
  kDropQuitting,    // the node was on its way out
  kDropNoSorter,    // "knWhichSorter" named a sorter the node lacks
  kDropNoStream,    // "knToCID" named no child or link of the node
  kDropSendFailed,  // a child's or worker's looper would not take it
  kDropChildGone,   // the child's far end went before it was delivered
  kDropWrongWay,    // a file that came up the tree instead of down
  kDropReasonCount
};

// The text under which a drop reason is reported.
const char* knDropReasonName(knDropReason reason);

// One node's own traffic; written by the node's thread.
struct alignas(knCacheLine) knNodeCounters {
  knCounter in;              // messages the node handled
  knCounter out;             // copies it posted on: to its parent, children, links
  knCounter toWorkers;       // copies it delivered to its workers
  knCounter replies;         // success replies posted
  knCounter failureReplies;  // failure replies posted
  knCounter filesServed;     // cached files sent to a child that asked
  knCounter filesReceived;   // files that came from the parent and were stored
  knCounter queueHigh;       // the deepest queue seen (sampled)
  knCounter dropped[kDropReasonCount];

  // Every `kQueueSampleEvery` messages the node looks at its queue depth.
  static constexpr uint32 kQueueSampleEvery = 32;
  void SampleQueue(int32 depth) {
    if (depth > 0 && uint64(depth) > queueHigh.Get()) queueHigh.Set(uint64(depth));
  }
  void Drop(knDropReason reason) { dropped[reason].Add(); }
};

// One stream of a node, seen from the node: what the node posted into it,
// and what the stream's looper posted up to the node.
struct knStreamCounters {
  alignas(knCacheLine) knCounter toStream;          // written by the owning node's thread
  alignas(knCacheLine) knSharedCounter fromStream;  // written by whichever thread posts up
};

// One TCP connection's traffic: its send thread writes the first group, its
// receive thread the second.
struct knConnectionCounters {
  alignas(knCacheLine) knCounter sent;  // messages written (inside envelopes counted one by one)
  knCounter bytesBeforeEncoding;        // their flattened sizes
  knCounter bytesSent;                  // bytes the socket took

  alignas(knCacheLine) knCounter received;  // messages read (unpacked from envelopes)
  knCounter bytesReceived;                  // bytes of the frames read whole (or given up)
  // The frame being read now: bytes of it that have come, of its total (0
  // between frames). A large file shows its progress here.
  knCounter frameReceived;
  knCounter frameTotal;
};

// One worker: the node counts what it delivers, the worker's looper what it
// handled; the difference waits in the worker's queue.
struct knWorkerCounters {
  alignas(knCacheLine) knCounter delivered;  // the node's thread
  alignas(knCacheLine) knCounter handled;    // the worker's thread
};

#endif  // _KN_COUNTERS_H
