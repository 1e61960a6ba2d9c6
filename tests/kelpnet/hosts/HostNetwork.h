// Hosts for tests and benchmarks on one machine: each host is a network
// namespace with an address of its own on a private bridge (10.213.<n>.0/24,
// used only by these namespaces and the bridge), a host name that resolves
// nowhere, and a server program running in an empty directory of its own.
// The test process itself is the fourth machine: it reaches the hosts
// through the bridge's address.
//
// Everything made here is named after the process that made it, so that
// several test processes can run at once, and is torn down by the
// destructor, also when a test failed. What a process that died left behind
// (namespaces, bridges, directories, the processes still in them) is
// removed by the next one that makes hosts. The servers die with the
// thread that made the network. Needs root, iproute2 and, for partitions,
// nftables. Used from one thread.
#ifndef _KN_HOST_NETWORK_H
#define _KN_HOST_NETWORK_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"

namespace kntest {

class HostNetwork {
 public:
  // The port every host's server listens on.
  static constexpr int kServerPort = 2958;

  // Why hosts cannot be made here ("" when they can): not root, or no `ip`.
  static std::string WhyUnavailable();
  // Why partitions cannot be made here ("" when they can): no `nft`.
  static std::string WhyNoPartitions();

  HostNetwork() = default;
  ~HostNetwork();
  HostNetwork(const HostNetwork&) = delete;
  HostNetwork& operator=(const HostNetwork&) = delete;

  // What a host's server gets besides the common arguments, asked once per
  // host with its index and address (OwnAddress() is known by then).
  using HostArguments =
      std::function<std::vector<std::string>(int host, const std::string& address)>;

  // Makes `count` hosts, each running a server with `serverArguments`
  // (name=value, after port=<kServerPort>), then `hostArguments` when given.
  // False, with Error() telling why, when any part failed; what was made is
  // torn down by the destructor.
  bool Create(int count, const std::vector<std::string>& serverArguments = {},
              const HostArguments& hostArguments = nullptr);
  const std::string& Error() const { return error; }

  int Count() const { return static_cast<int>(hosts.size()); }
  // The host's address, as a peer on the bridge reaches it.
  std::string Address(int host) const;
  // The address of the test process on the bridge.
  std::string OwnAddress() const;
  // The directory the host's server runs in (its node processes' cache).
  std::string Directory(int host) const;
  ChildProgram& Server(int host);
  // A remote child on the host's server.
  KNNodeSpec Child(const char* name, int host) const;

  // The processes in the host's namespace, now (the server and its node
  // processes, and whatever they started).
  std::vector<pid_t> Processes(int host) const;
  // The node processes: the processes in the namespace but the server.
  std::vector<pid_t> NodeProcesses(int host) const;
  // True when `pid` runs in the host's namespace.
  bool RunsOn(pid_t pid, int host) const;
  // Waits until the host holds exactly `count` node processes.
  bool WaitForNodeProcesses(int host, size_t count,
                            std::chrono::milliseconds patience = kPatience) const;

  // Drops every packet into and out of the host (but its loopback); the
  // machine goes silent, as behind a cut cable. False when nft failed.
  bool Partition(int host);
  // Lets packets through again.
  bool Heal(int host);

  // Tears everything down: servers and every process in the namespaces,
  // the namespaces, the bridge, the directories. Also run by the
  // destructor.
  void Destroy();

  // The namespaces and bridges of process `pid` that exist now.
  static std::vector<std::string> LeftoversOf(pid_t pid);

 private:
  struct Host {
    std::string space;    // the namespace's name
    std::string outside;  // its cable's end on the bridge; "" until made
    std::string address;
    std::string directory;  // absolute
    std::unique_ptr<ChildProgram> server;
  };

  bool Fail(const std::string& why);
  bool MakeBridge();
  bool MakeHost(int index, const std::vector<std::string>& serverArguments,
                const HostArguments& hostArguments);

  std::string bridge;  // "" until made
  int subnet = -1;     // the third byte of the addresses
  std::vector<Host> hosts;
  std::string error;
};

// Runs `argv` (argv[0] looked up in PATH), waits for it and gives its exit
// status, with what it printed (both streams) in *output when given; -1
// when it could not be run.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace kntest

#endif  // _KN_HOST_NETWORK_H
