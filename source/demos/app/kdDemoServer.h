// kdDemoServer: a server of the application's own on the loopback
// interface, so that the tree reaches into a node process. It is the
// framework library run as a program, on a free port, with a password made
// up for the run, working in a directory of its own that holds nothing: its
// node processes fetch the add-ons they need through the file cache. Its
// output is passed on, indented, as it comes. Used by the main thread only.
#ifndef _KD_DEMO_SERVER_H
#define _KD_DEMO_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class kdDemoServer {
 public:
  kdDemoServer() = default;
  // Stops the server if it still runs.
  ~kdDemoServer();
  kdDemoServer(const kdDemoServer&) = delete;
  kdDemoServer& operator=(const kdDemoServer&) = delete;

  // Starts the server with `workDirectory` (which must exist) as its working
  // directory and waits until it listens; false when it did not.
  bool Start(const std::string& workDirectory);
  // Ends the server and waits for it and for its output to end.
  void Stop();

  int Port() const { return fPort; }
  const std::string& Password() const { return fPassword; }

 private:
  void ForwardOutput(int fd);
  // The first call decides what Start sees.
  void Announce(int port);

  // Owned by the main thread.
  pid_t fPid = -1;
  int fPort = -1;
  std::string fPassword;
  std::thread fReader;

  // Shared with the reader thread.
  std::mutex fMutex;
  std::condition_variable fAnnounced;
  int fListening = 0;  // guarded by fMutex: the port once told; -1 when the output ended first
  std::atomic<bool> fStopping{false};
};

#endif  // _KD_DEMO_SERVER_H
