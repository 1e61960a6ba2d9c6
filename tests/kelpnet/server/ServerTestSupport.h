// Scaffolding for tests that run the server program: a server process with
// its output captured, a look at the processes it started, the application
// side of a tree (a looper that keeps what the root sends up), and a raw
// client that plays the call-back sequence by hand. Each object is used from
// the test's thread; the output reader and the collector run threads of
// their own.
#ifndef _KN_SERVER_TEST_SUPPORT_H
#define _KN_SERVER_TEST_SUPPORT_H

#include <KNAccessPolicy.h>
#include <KNNodeSpec.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Waiting.h"

namespace kntest {

// Generous bounds: they only keep a broken test from hanging.
constexpr auto kPatience = testsupport::kHangGuard;

// The library file as a program, relative to the build directory.
constexpr char kProgram[] = "./libkelpnet.so";

// A program started with its standard output and error in one pipe, read
// by a thread of its own. It runs in a process group of its own, so that
// whatever it started goes down with it at the end of the test.
class ChildProgram {
 public:
  ChildProgram() = default;
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // argv[0] is the program's path. The program runs in `directory` when one
  // is given (a relative argv[0] is then made absolute first). False when it
  // could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& directory = "");
  pid_t Pid() const { return pid; }

  // Everything printed so far.
  std::string Output() const;
  // Waits until the output holds `text`; false when it did not in time.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds patience = kPatience);
  // Waits for the program to end, and for the last of its output, and gives
  // its exit status (128 + the signal when a signal ended it), or -1 when it
  // did not end in time.
  int WaitForExit(std::chrono::milliseconds patience = kPatience);
  // Ends the whole process group and reaps the program.
  void Kill();

 private:
  void ReadOutput(int fd);

  pid_t pid = -1;
  int status = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable grew;
  std::string output;        // guarded by mutex
  bool outputEnded = false;  // guarded by mutex
};

// The server program, started on a free port (port=0 plus `arguments`),
// ready once it has printed its listening line. Its node processes share its
// working directory: the build directory, or `directory` when given.
class ServerProcess : public ChildProgram {
 public:
  // False (with the output so far in the failure message) when it did not
  // start listening.
  bool Launch(const std::vector<std::string>& arguments = {}, const std::string& directory = "");
  int Port() const { return port; }

 private:
  int port = -1;
};

// The program started the way a server starts a node process (load_image),
// handed `blocks` (code, bytes) before it is released, with its standard
// output captured.
class LoadedProgram {
 public:
  LoadedProgram() = default;
  ~LoadedProgram();
  LoadedProgram(const LoadedProgram&) = delete;
  LoadedProgram& operator=(const LoadedProgram&) = delete;

  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::pair<int32, std::string>>& blocks);
  pid_t Pid() const { return pid; }
  std::string Output() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds patience = kPatience);
  // The exit status once the program and its output have ended, or -1 when
  // it did not end in time (it is killed then).
  int WaitForExit(std::chrono::milliseconds patience = kPatience);
  void Kill() { WaitForExit(std::chrono::milliseconds(0)); }

 private:
  int32 id = -1;  // the process's thread id
  pid_t pid = -1;
  std::thread reader;
  // Releases the program and waits for its end: the one wait that is sure
  // to see its exit value.
  std::thread waiter;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string output;        // guarded by mutex
  bool outputEnded = false;  // guarded by mutex
  bool ended = false;        // guarded by mutex
  int exitValue = -1;        // guarded by mutex
};

// --- Processes --------------------------------------------------------------

struct ProcessInfo {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat: 'Z' for a zombie
};

// The processes whose parent is `parent`.
std::vector<ProcessInfo> ChildrenOf(pid_t parent);
// Waits until `parent` has exactly `count` children, none a zombie.
bool WaitForChildren(pid_t parent, size_t count, std::chrono::milliseconds patience = kPatience);
// A file of /proc/<pid>/ as bytes ("" when it cannot be read).
std::string ReadProcFile(pid_t pid, const char* name);
// The addresses on which process `pid` listens on TCP `port`, read from the
// kernel's tables rather than by connecting, which another process listening
// on the same port at another address would answer: IPv4 ones dotted
// ("127.0.0.2"), IPv6 ones as the table shows them.
std::set<std::string> ListeningAddresses(pid_t pid, int port);
// A field of /proc/<pid>/status ("Threads", "VmRSS") as a number, or -1.
long ProcStatusValue(pid_t pid, const char* field);

using testsupport::Eventually;

// --- The application side of a tree -------------------------------------------

// A looper that keeps every message it gets.
class Collector : public BLooper {
 public:
  Collector();
  void MessageReceived(BMessage* message) override;

  // Waits until `count` kept messages satisfy `match`; those messages, or
  // fewer when the time ran out.
  std::vector<BMessage> WaitFor(const std::function<bool(const BMessage&)>& match, size_t count,
                                std::chrono::milliseconds patience = kPatience);
  // The kept messages that satisfy `match`, now.
  std::vector<BMessage> Kept(const std::function<bool(const BMessage&)>& match);
  // How many kept messages satisfy `match`, now (nothing is copied).
  size_t Count(const std::function<bool(const BMessage&)>& match);
  // The codes of all kept messages, in arrival order.
  std::vector<uint32> Codes();
  // Drops every kept message.
  void Forget();

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<BMessage> kept;  // guarded by mutex
};

// Matches messages of one code.
std::function<bool(const BMessage&)> WithCode(uint32 what);
// Matches messages of one code whose string `field` is `value`.
std::function<bool(const BMessage&)> WithString(uint32 what, const char* field, const char* value);

// A root node run by the test, with a collector as its parent. Quits both at
// the end.
class TestTree {
 public:
  // The root's policy is `policy` (taken over), or the default one.
  explicit TestTree(KNAccessPolicy* policy = nullptr);
  ~TestTree();
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  Collector& App() { return *collector; }
  // The root's looper, for a test that holds it still; null once quit.
  BLooper* Root() { return root; }
  // Posts a copy of `message` to the root, waiting at most `timeout` µs for
  // room in its queue; the status of the post.
  status_t Send(const BMessage& message, bigtime_t timeout = B_INFINITE_TIMEOUT);
  // Quits the root (KN_COMMAND_QUIT) and waits until its looper has gone.
  void QuitRoot();

 private:
  Collector* collector;  // quits with the tree
  BLooper* root;         // null once quit
  BMessenger rootMessenger;
};

// --- Commands and messages ------------------------------------------------------

// A reply template that finds the application from any node.
BMessage ReplyTemplate(uint32 what);
// ADDCOMPONENTS for `to` with success and failure templates (kSuccess and
// kFailure codes below).
BMessage AddCommand(const char* to);
// An archive of the tests' worker add-on named `name`.
BMessage WorkerArchive(const char* name);
// Ships the tests' worker named `name` to the node at `path` (relative to the
// root, which has answered no command yet); true once that node answered
// with success.
bool ShipWorker(TestTree& tree, const char* path, const char* name);
// Pings the worker at `path` with `seq`: the pid of the process whose worker
// answered, or -1 when none did in time.
int32 PingFrom(TestTree& tree, const char* path, int32 seq);
// A remote child on this machine's server at `port`; `password` goes into
// its spec message when given.
KNNodeSpec RemoteChild(const char* name, int port, const char* password = nullptr);

enum : uint32 {
  kSuccess = B_MAKE_TYPE_CODE('s', 'u', 'c', 's'),
  kFailure = B_MAKE_TYPE_CODE('f', 'a', 'i', 'l'),
  kDone = B_MAKE_TYPE_CODE('d', 'o', 'n', 'e'),
};

// --- A client that plays the call-back sequence by hand -------------------------

// A TCP socket that listens on a loopback port of the system's choice.
class Listener {
 public:
  Listener();
  ~Listener();
  int Port() const { return port; }
  int Socket() const { return socket; }
  // The next connection, or -1 when none came in time.
  int Accept(std::chrono::milliseconds patience = kPatience);

 private:
  int socket = -1;
  int port = -1;
};

// A socket connected to 127.0.0.1:`port`, or -1.
int ConnectTo(int port);
// Sends the identity record; false when it could not.
bool SendIdentity(int socket, const KNNodeSpec& identity);
// Reads an identity record (time-limited); false when none came.
bool ReceiveIdentity(int socket, KNNodeSpec& identity);
// Reads one flattened message (time-limited); false when none came.
bool ReceiveMessage(int socket, BMessage& message);
// Waits until the peer closes the socket; false when it stays open.
bool WaitForClose(int socket, std::chrono::milliseconds patience = kPatience);
void CloseSocket(int socket);

}  // namespace kntest

#endif  // _KN_SERVER_TEST_SUPPORT_H
