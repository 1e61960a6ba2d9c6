// A server on loopback (or one running elsewhere) and a tree whose root has
// one remote child, "child", with the server tests' worker in it; both
// directions use one encoding.
// Shared by the benchmarks that send to a worker in a node process.
#ifndef REMOTE_WORKER_BENCH_H
#define REMOTE_WORKER_BENCH_H

#include <KelpnetDefs.h>

#include <chrono>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace remote_bench {

class RemoteWorker {
 public:
  // `payloadBytes` is the size of each load's payload; a positive
  // `sendQueueLimit` bounds the application's send queue to the child in
  // bytes instead of the default.
  RemoteWorker(const char* encodingName, uint32 encoding, size_t payloadBytes = 100,
               int32 sendQueueLimit = 0)
      : RemoteWorker(encodingName, encoding, payloadBytes, {}, nullptr, sendQueueLimit) {}
  // As above, the server also given `serverArguments` and the tree's root
  // made with `rootPolicy` (taken over; null: the default policy).
  RemoteWorker(const char* encodingName, uint32 encoding, size_t payloadBytes,
               std::vector<std::string> serverArguments, KNAccessPolicy* rootPolicy,
               int32 sendQueueLimit = 0)
      : payload(payloadBytes, 'p'), tree(rootPolicy) {
    using namespace kntest;
    serverArguments.push_back(std::string("encoding=") + encodingName);
    if (!server.Launch(serverArguments)) return;
    KNNodeSpec child = RemoteChild("child", server.Port());
    if (sendQueueLimit > 0) child.GetSpecMessage().AddInt32(KN_NAME_SENDQUEUELIMIT, sendQueueLimit);
    AddChild(child, encoding);
    const std::vector<kntest::ProcessInfo> nodes = ChildrenOf(server.Pid());
    if (nodes.size() == 1) nodePid = nodes[0].pid;
  }
  // The child that `child` names, on a server that runs elsewhere with
  // `encoding`.
  RemoteWorker(const KNNodeSpec& child, uint32 encoding, size_t payloadBytes = 100)
      : payload(payloadBytes, 'p') {
    AddChild(child, encoding);
  }

  bool Ready() const { return ready; }
  // The node process that holds the worker (with the loopback server only).
  pid_t NodePid() const { return nodePid; }

  // Sends a ping and waits for its pong; false when none came.
  bool PingPong(int32 seq) {
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, "child");
    ping.AddInt32(servertest::kSeq, seq);
    tree.Send(ping);
    const bool answered = tree.App().WaitFor(kntest::WithCode(servertest::kPong), 1).size() == 1;
    tree.App().Forget();
    return answered;
  }

  // Sends `count` loads, then a ping; true once the pong says the worker has
  // seen every load since the last call.
  bool Burst(int count) {
    BMessage load(servertest::kLoad);
    load.AddString(KN_NAME_TO, "child");
    load.AddData("payload", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(payload.size()));
    for (int i = 0; i < count; i++) tree.Send(load);
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, "child");
    tree.Send(ping);
    const std::vector<BMessage> pongs = tree.App().WaitFor(kntest::WithCode(servertest::kPong), 1);
    tree.App().Forget();
    int32 loads = 0;
    if (pongs.size() != 1 || pongs[0].FindInt32(servertest::kLoads, &loads) != B_OK) return false;
    const bool all = loads - loadsSeen == count;
    loadsSeen = loads;
    return all;
  }

  // Sends `count` loads numbered from 0, each keeping the worker busy for
  // `workMicros`, then a ping; true once the pong says the worker saw every
  // one exactly once and in order. Once per fixture (the worker checks the
  // numbers from 0). *handedOverSeconds: until the last load was posted.
  bool NumberedBurst(int32 count, int32 workMicros, double* handedOverSeconds) {
    const auto start = std::chrono::steady_clock::now();
    for (int32 seq = 0; seq < count; seq++) {
      BMessage load(servertest::kLoad);
      load.AddString(KN_NAME_TO, "child");
      load.AddInt32(servertest::kSeq, seq);
      load.AddInt32(servertest::kWork, workMicros);
      load.AddData(servertest::kPayload, B_RAW_TYPE, payload.data(),
                   static_cast<ssize_t>(payload.size()));
      tree.Send(load);
    }
    *handedOverSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, "child");
    tree.Send(ping);
    const std::vector<BMessage> pongs =
        tree.App().WaitFor(kntest::WithCode(servertest::kPong), 1, std::chrono::minutes(10));
    tree.App().Forget();
    int32 loads = 0, misordered = -1;
    return pongs.size() == 1 && pongs[0].FindInt32(servertest::kLoads, &loads) == B_OK &&
           pongs[0].FindInt32(servertest::kMisordered, &misordered) == B_OK &&
           loads - loadsSeen == count && misordered == 0;
  }

 private:
  void AddChild(const KNNodeSpec& child, uint32 encoding) {
    using namespace kntest;
    BMessage parameters(KN_COMMAND_SETPARAMETERS);
    parameters.AddString(KN_NAME_TO, "");
    parameters.AddInt32(KN_NAME_TRANSMISSIONENCODING, static_cast<int32>(encoding));
    tree.Send(parameters);
    BMessage add = AddCommand("");
    add.AddFlat(KN_NAME_CHILDREN, &child);
    tree.Send(add);
    if (tree.App().WaitFor(WithCode(kSuccess), 1).size() != 1) return;
    add = AddCommand("child");
    BMessage worker = WorkerArchive("w");
    add.AddMessage(KN_NAME_WORKERS, &worker);
    tree.Send(add);
    ready = tree.App().WaitFor(WithCode(kSuccess), 2).size() == 2;
    tree.App().Forget();
  }

  const std::string payload;
  kntest::ServerProcess server;  // not started for a child elsewhere
  kntest::TestTree tree;
  bool ready = false;
  pid_t nodePid = -1;
  int32 loadsSeen = 0;
};

}  // namespace remote_bench

#endif  // REMOTE_WORKER_BENCH_H
