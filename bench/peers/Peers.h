// The peers the Kelpnet figures are compared with: ZeroMQ over inproc and
// TCP, a plain TCP socket, and a mutex + condition-variable queue. Where a
// Kelpnet path crosses processes, so does its peer: the far side is a copy of
// this program started in a role (`RunPeerRole`).
#ifndef PEERS_H
#define PEERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace peers {

// In main: when argv asks for a peer role, serves it and returns the exit
// status; otherwise returns -1.
int RunPeerRole(int argc, char** argv);

// A copy of this program serving a role; it prints where it listens as its
// first line. Killed and reaped when dropped.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& roleArguments);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Ready() const { return !address.empty(); }
  const std::string& Address() const { return address; }
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  std::string address;
};

// CPU seconds (user + system) used so far by this process, and by `pid`.
double OwnCpuSeconds();
double ProcessCpuSeconds(pid_t pid);

// Messages of `size` bytes handed from one thread to another in this
// process, `count` per round; each round gives messages per second.
double InprocZmqRate(int count, size_t size);
double CondvarQueueRate(int count, size_t size);

// PUSH to a PULL socket in another process; a round is a burst of `count`
// messages of `size` bytes closed by the far side's acknowledgement.
class ZmqPushPeer {
 public:
  ZmqPushPeer();
  ~ZmqPushPeer();
  bool Ready() const { return ready; }
  pid_t FarPid() const { return far != nullptr ? far->Pid() : -1; }
  // False when the far side did not see every message.
  bool Burst(int count, size_t size);

 private:
  void* context = nullptr;
  void* push = nullptr;
  void* acks = nullptr;
  PeerProcess* far = nullptr;
  bool ready = false;
};

// REQ to a REP socket in another process that echoes.
class ZmqRequestPeer {
 public:
  ZmqRequestPeer();
  ~ZmqRequestPeer();
  bool Ready() const { return ready; }
  // One request of `size` bytes and its echo; false when none came.
  bool RoundTrip(size_t size);

 private:
  void* context = nullptr;
  void* request = nullptr;
  PeerProcess* far = nullptr;
  bool ready = false;
};

// A plain TCP connection (TCP_NODELAY, as connections have) to a process
// that reads and drops; a round writes `count` blocks of `size` bytes, one
// write each, and waits for the far side's acknowledgement of the last.
class TcpSinkPeer {
 public:
  TcpSinkPeer();
  ~TcpSinkPeer();
  bool Ready() const { return socket >= 0; }
  bool Burst(int count, size_t size);

 private:
  PeerProcess* far = nullptr;
  int socket = -1;
  std::string block;
};

// The bytes of a file shipment through two plain relays, each a process of
// its own: a relay reads the whole file from its socket, writes it to its
// file and passes it on; the last one acknowledges. A round reads the source
// file, sends it, and waits for the acknowledgement.
class FileRelayPeer {
 public:
  // The relays write their copies below `directory`.
  explicit FileRelayPeer(const std::string& directory);
  ~FileRelayPeer();
  FileRelayPeer(const FileRelayPeer&) = delete;
  FileRelayPeer& operator=(const FileRelayPeer&) = delete;

  bool Ready() const { return socket >= 0; }
  // Removes the relays' copies, so that the next round writes new files.
  void Forget();
  // False when a copy did not arrive whole.
  bool Ship(const std::string& path);

 private:
  std::string nearCopy;
  std::string farCopy;
  PeerProcess* far = nullptr;
  PeerProcess* near = nullptr;
  int socket = -1;
  std::string contents;
};

}  // namespace peers

#endif  // PEERS_H
