/// @file
/// KNLoopbackServer: a Kelpnet server of the program's own on this machine.
#ifndef _KN_LOOPBACK_SERVER_H
#define _KN_LOOPBACK_SERVER_H

#include <KNNodeSpec.h>
#include <SupportDefs.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

/// A server for tests, examples and demos whose trees reach into node
/// processes. It is the framework library run as a program, listening on a
/// free port, with a password made up for the run, in a working directory
/// where it and its node processes run and cache files (so node processes
/// fetch the add-ons they need through the file cache). It ends, at the
/// latest, with the thread that started it. KNChildServer starts one for a
/// program whose command line names no server. Used by one thread at a time.
class KNLoopbackServer {
 public:
  /// Each line the server and its node processes print goes to `output`
  /// (without its newline) from a thread of the server's; none: dropped.
  explicit KNLoopbackServer(std::function<void(const std::string& line)> output = {});
  /// Stops the server if it still runs.
  ~KNLoopbackServer();
  KNLoopbackServer(const KNLoopbackServer&) = delete;
  KNLoopbackServer& operator=(const KNLoopbackServer&) = delete;

  /// Starts the server in `directory` (which must exist), or in a new empty
  /// directory, removed by Stop(), when none is given; waits until it
  /// listens, at most `timeout` (µs). B_OK then; otherwise an error, after
  /// printing why.
  status_t Start(const std::string& directory = "", bigtime_t timeout = 30000000);
  /// Ends the server (its node processes end with their parents' trees) and
  /// waits for it and for its output to end.
  void Stop();

  /// The port it listens on; -1 when it does not run.
  int Port() const { return serverPort; }
  /// The password made up for this run.
  const std::string& Password() const { return serverPassword; }
  /// Where it and its node processes run.
  const std::string& Directory() const { return workingDirectory; }
  /// A remote child named `nodeName` on this server, with its password.
  KNNodeSpec ChildSpec(const char* nodeName) const;

 private:
  void ReadOutput(int fd);
  // The first call decides what Start sees.
  void Announce(int port);

  const std::function<void(const std::string&)> lineOutput;
  // Owned by the calling thread.
  pid_t serverPid = -1;
  int serverPort = -1;
  std::string serverPassword;
  std::string workingDirectory;
  bool ownsDirectory = false;
  std::thread outputReader;

  // Shared with the reader thread.
  std::mutex mutex;
  std::condition_variable announced;
  int announcedPort = 0;  // guarded by mutex: the port once told; -1 when the output ended first
  std::atomic<bool> stopRequested{false};
};

#endif  // _KN_LOOPBACK_SERVER_H
