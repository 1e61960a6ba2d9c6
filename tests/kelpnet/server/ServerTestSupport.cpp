/*
 * Starts programs under test, gathers their output, inspects processes through /proc and speaks
 * the raw socket protocol for tests that act as a client. The program classes share one pattern: a
 * thread pumps a pipe into a string under a mutex, and waiters sleep on a condition variable until
 * the text or the end they want has come. Tree tests send commands through a root node, whose
 * replies a looper keeps until a predicate picks them out. Raw clients open a socket, exchange
 * flattened records on it and close it themselves. Waits take a patience, and their callers must
 * check for a timeout.
 */
#include "ServerTestSupport.h"

#include <KNFileSpec.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <image.h>
#include <knFlatObject.h>
#include <knSockIO.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "ServerTestProtocol.h"

extern char** environ;

namespace kntest {

namespace {

using Clock = std::chrono::steady_clock;

// How long a raw client waits for one record before it gives up.
constexpr int kReceiveSeconds = 30;

// Makes a blocking read fail after the limit instead of hanging the test. The limit holds for each
// read call, so a record arriving in pieces may take longer in total.
void SetReceiveTimeout(int socket, int seconds) {
  timeval limit = {seconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Appends everything read from `fd` to `output` until the other end closes,
// then closes `fd` and sets `ended`; waiters on `changed` hear of each step.
void PumpOutput(int fd, std::mutex& mutex, std::string& output, std::condition_variable& changed,
                bool& ended) {
  char buffer[4096];
  for (;;) {
    // Read without the mutex, so that Output() and the waits are not blocked while the program is
    // quiet.
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::lock_guard<std::mutex> lock(mutex);
    output.append(buffer, static_cast<size_t>(count));
    changed.notify_all();
  }
  close(fd);
  // The flag is set only after the last append, so whoever sees it set under the mutex also sees
  // the complete output.
  std::lock_guard<std::mutex> lock(mutex);
  ended = true;
  changed.notify_all();
}

}  // namespace

// --- ChildProgram -----------------------------------------------------------------

ChildProgram::~ChildProgram() { Kill(); }

// Starts the program as leader of its own process group, with standard output and error in one
// pipe, and leaves a reader thread collecting both. `argv` must hold at least the program. On
// false, no child and no reader thread exist.
bool ChildProgram::Start(const std::vector<std::string>& argv, const std::string& directory) {
  std::vector<std::string> words = argv;
  if (!directory.empty() && !words.empty()) {
    // The spawned process changes directory before it executes the program, so a relative path
    // must be resolved against the current directory first.
    char* absolute = realpath(words[0].c_str(), nullptr);
    if (absolute == nullptr) return false;
    words[0] = absolute;
    std::free(absolute);
  }
  int ends[2];
  // Close-on-exec keeps both ends out of programs started elsewhere, which would hold the pipe
  // open. The copies that dup2 makes below lose the flag, so the child's own output stays
  // connected.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group numbered like the child's pid; Kill() relies on this to reach the
  // child's descendants too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> arguments;
  // These pointers lead into `words`, which must stay unchanged until posix_spawn has returned.
  for (const std::string& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  const int error =
      posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would never see the end of the output and
  // Kill() would block joining it.
  close(ends[1]);
  if (error != 0) {
    // A failed spawn may leave `pid` unspecified; -1 tells WaitForExit() and Kill() that there is
    // no child.
    pid = -1;
    close(ends[0]);
    return false;
  }
  reader = std::thread(&ChildProgram::ReadOutput, this, ends[0]);
  return true;
}

void ChildProgram::ReadOutput(int fd) { PumpOutput(fd, mutex, output, grew, outputEnded); }

std::string ChildProgram::Output() const {
  std::lock_guard<std::mutex> lock(mutex);
  return output;
}

// Searches everything gathered so far, so text that came before the call counts at once. The end
// of the output does not cut the wait short: missing text costs the full patience.
bool ChildProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex);
  return grew.wait_for(lock, patience, [&] { return output.find(text) != std::string::npos; });
}

// Gives the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) yields 137. A
// result of -1 means it still runs. Once the child is reaped, later calls return the stored
// status.
int ChildProgram::WaitForExit(std::chrono::milliseconds patience) {
  if (pid < 0) return status;
  const Clock::time_point deadline = Clock::now() + patience;
  const bool ended = Eventually(
      [&] {
        int raw;
        if (waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      patience);
  if (!ended) return -1;
  // The system may reuse a reaped pid, so it is forgotten before Kill() could signal a stranger.
  pid = -1;
  std::unique_lock<std::mutex> lock(mutex);
  // The last output may still be in the pipe when the child has been reaped. Only what is left of
  // the patience is spent on it, and running out does not change the result.
  grew.wait_until(lock, deadline, [&] { return outputEnded; });
  return status;
}

void ChildProgram::Kill() {
  if (pid > 0) {
    // The negative number addresses the whole group, including node processes the child started
    // that are still in it.
    kill(-pid, SIGKILL);
    int raw;
    // Repeated when a signal interrupts it, since `raw` is filled in only once the child has been
    // reaped.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    pid = -1;
  }
  // The rest of the group holds the pipe until it has gone too.
  if (reader.joinable()) reader.join();
}

// --- ServerProcess ----------------------------------------------------------------

bool ServerProcess::Launch(const std::vector<std::string>& arguments,
                           const std::string& directory) {
  // The real port is read back from the server's output below. The caller's arguments follow these
  // two.
  std::vector<std::string> argv = {kProgram, "port=0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (!Start(argv, directory)) return false;
  // The port is looked for only after this text has appeared, so the server must have printed its
  // port line by then.
  if (!WaitForOutput(" access policy.\n")) return false;
  std::smatch match;
  const std::string text = Output();
  // From "listening on port 40123," the group takes "40123"; the comma makes sure the number has
  // been printed whole.
  if (!std::regex_search(text, match, std::regex("listening on port ([0-9]+),"))) return false;
  port = std::atoi(match[1].str().c_str());
  return port > 0;
}

// --- LoadedProgram ----------------------------------------------------------------

LoadedProgram::~LoadedProgram() {
  // This kills a program that outstays the default patience. Without it, joining the waiter could
  // block for as long as the program runs.
  WaitForExit();
  if (waiter.joinable()) waiter.join();
  if (reader.joinable()) reader.join();
}

bool LoadedProgram::Start(const std::vector<std::string>& argv,
                          const std::vector<std::pair<int32, std::string>>& blocks) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  std::vector<const char*> arguments;
  for (const std::string& word : argv) arguments.push_back(word.c_str());
  arguments.push_back(nullptr);
  // load_image hands the program this process's standard output: point it
  // at the pipe while the program starts.
  std::fflush(stdout);
  // The flush above keeps the test's own buffered text out of the pipe. Until standard output is
  // restored from this copy, anything another thread prints goes into the pipe as well.
  const int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  id = load_image(static_cast<int32>(argv.size()), arguments.data(),
                  const_cast<const char**>(environ));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Leaves the program's side as the writer, so the reader sees the end of the output when that
  // side closes.
  close(ends[1]);
  if (id < 0) {
    close(ends[0]);
    return false;
  }
  thread_info info;
  if (get_thread_info(id, &info) == B_OK) pid = info.team;
  reader =
      std::thread([this, fd = ends[0]] { PumpOutput(fd, mutex, output, changed, outputEnded); });
  // A block that cannot be sent makes the result false, but the remaining blocks are still tried
  // and the waiter still starts, so the program is waited for either way.
  bool handed = true;
  for (const auto& block : blocks)
    if (send_data(id, block.first, block.second.data(), block.second.size()) != B_OK)
      handed = false;
  // wait_for_thread releases the program itself before it waits.
  waiter = std::thread([this] {
    status_t value = -1;
    wait_for_thread(id, &value);
    // Taken only after the wait, so the output can be read and searched while the program runs.
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    exitValue = static_cast<int>(value);
    changed.notify_all();
  });
  return handed;
}

std::string LoadedProgram::Output() const {
  std::lock_guard<std::mutex> lock(mutex);
  return output;
}

bool LoadedProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, patience, [&] { return output.find(text) != std::string::npos; });
}

// Returns the exit value once the program has ended and its output is complete. If either is still
// lacking when the patience runs out, the program is killed and the result is -1, as it is for one
// that never loaded.
int LoadedProgram::WaitForExit(std::chrono::milliseconds patience) {
  if (id < 0) return -1;
  std::unique_lock<std::mutex> lock(mutex);
  if (changed.wait_for(lock, patience, [&] { return ended && outputEnded; })) return exitValue;
  lock.unlock();
  kill_thread(id);
  lock.lock();
  // Waits without a limit, but only for the program's end: another process may still hold the pipe
  // open.
  changed.wait(lock, [&] { return ended; });
  return -1;
}

// --- Processes ----------------------------------------------------------------------

std::vector<ProcessInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcessInfo> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries that are numbers throughout are processes; this passes over names such as
    // "self" and "meminfo".
    if (*end != '\0' || pid <= 0) continue;
    const std::string stat = ReadProcFile(static_cast<pid_t>(pid), "stat");
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const size_t close = stat.rfind(')');
    // A process that ended since the directory was read gives an empty text, and so is skipped
    // here.
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." this leaves " S 7 ...", hence state S and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == parent)
      children.push_back({static_cast<pid_t>(pid), state});
  }
  closedir(proc);
  return children;
}

// True once there are exactly `count` children and none is a zombie. A child that ended but was
// not reaped still counts, so waiting for 0 also checks that the parent reaped them all.
bool WaitForChildren(pid_t parent, size_t count, std::chrono::milliseconds patience) {
  return Eventually(
      [&] {
        const std::vector<ProcessInfo> children = ChildrenOf(parent);
        if (children.size() != count) return false;
        for (const ProcessInfo& child : children)
          if (child.state == 'Z') return false;
        return true;
      },
      patience);
}

// The kernel's tables list sockets of other processes too, so a row counts only if its inode is
// among the process's open descriptors. IPv4 addresses come back dotted, IPv6 ones as the table's
// raw hex digits.
std::set<std::string> ListeningAddresses(pid_t pid, int port) {
  const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> inodes;
  if (DIR* fds = opendir(fdDirectory.c_str())) {
    while (dirent* entry = readdir(fds)) {
      char target[64];
      const std::string path = fdDirectory + "/" + entry->d_name;
      // readlink adds no terminating zero, so the string is built from the returned length. A
      // socket's link reads like "socket:[12345]"; links to other files are kept too but match no
      // row below.
      const ssize_t size = readlink(path.c_str(), target, sizeof(target) - 1);
      if (size > 0) inodes.insert(std::string(target, size_t(size)));
    }
    closedir(fds);
  }
  std::set<std::string> addresses;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::istringstream lines(ReadProcFile(pid, table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; i++) fields >> skip;  // queues, timers, uid, timeout
      fields >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is a listening socket. The port is in hex: "1F90" stands for 8080.
      if (state != "0A" || colon == std::string::npos ||
          std::stoi(local.substr(colon + 1), nullptr, 16) != port ||
          inodes.count("socket:[" + inode + "]") == 0)
        continue;
      const std::string address = local.substr(0, colon);
      // Eight hex digits are an IPv4 address; longer ones are IPv6 and are kept as printed.
      if (address.size() != 8) {
        addresses.insert(address);
        continue;
      }
      in_addr ipv4;  // the table prints the address as it lies in memory
      // On a little-endian machine "0100007F" becomes 127.0.0.1.
      ipv4.s_addr = static_cast<in_addr_t>(std::stoul(address, nullptr, 16));
      char dotted[INET_ADDRSTRLEN];
      addresses.insert(inet_ntop(AF_INET, &ipv4, dotted, sizeof dotted));
    }
  }
  return addresses;
}

// Reads to the end of the stream and keeps zero bytes, which separate the entries of "cmdline" and
// "environ". A process that is gone or not readable yields an empty string.
std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

long ProcStatusValue(pid_t pid, const char* field) {
  std::istringstream status(ReadProcFile(pid, "status"));
  const std::string prefix = std::string(field) + ":";
  // For "VmRSS:    1234 kB" atol skips the blanks and stops at the unit, giving 1234. The colon in
  // the prefix keeps a longer field name from matching. Without the field, or the process, the
  // result is -1.
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// --- Collector ------------------------------------------------------------------------

Collector::Collector() : BLooper("collector", B_NORMAL_PRIORITY, 1000) {}

// Runs in the looper's own thread. The message is copied because the looper deletes it after this
// returns.
void Collector::MessageReceived(BMessage* message) {
  std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(*message);
  arrived.notify_all();
}

// Returns every kept match, which may be more than `count`, or fewer after a timeout, so callers
// check the size. `match` runs with the mutex held and must not call back into the collector.
std::vector<BMessage> Collector::WaitFor(const std::function<bool(const BMessage&)>& match,
                                         size_t count, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex);
  // Counted on every arrival, copied once: a wait for many large messages
  // would otherwise copy all of them again on each one.
  arrived.wait_for(lock, patience, [&] {
    size_t matching = 0;
    for (const BMessage& message : kept)
      if (match(message)) matching++;
    return matching >= count;
  });
  std::vector<BMessage> found;
  for (const BMessage& message : kept)
    if (match(message)) found.push_back(message);
  return found;
}

std::vector<BMessage> Collector::Kept(const std::function<bool(const BMessage&)>& match) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<BMessage> found;
  for (const BMessage& message : kept)
    if (match(message)) found.push_back(message);
  return found;
}

size_t Collector::Count(const std::function<bool(const BMessage&)>& match) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<size_t>(std::count_if(kept.begin(), kept.end(), match));
}

std::vector<uint32> Collector::Codes() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint32> codes;
  for (const BMessage& message : kept) codes.push_back(message.what);
  return codes;
}

// Lets a later wait be met only by new messages, as kept ones would otherwise satisfy it at once.
void Collector::Forget() {
  std::lock_guard<std::mutex> lock(mutex);
  kept.clear();
}

std::function<bool(const BMessage&)> WithCode(uint32 what) {
  return [what](const BMessage& message) { return message.what == what; };
}

// The strings are copied so that the returned function can outlive the caller's pointers. A
// message without the field does not match.
std::function<bool(const BMessage&)> WithString(uint32 what, const char* field, const char* value) {
  const std::string expected = value;
  const std::string name = field;
  return [=](const BMessage& message) {
    const char* found = message.FindString(name.c_str());
    return message.what == what && found != nullptr && expected == found;
  };
}

// --- TestTree ---------------------------------------------------------------------------

TestTree::TestTree(KNAccessPolicy* policy) : collector(new Collector), root(nullptr) {
  // The collector runs before the root node exists, so it can take whatever the root sends from
  // the start.
  collector->Run();
  root = KNCreateRootNode(BMessenger(collector), policy);
  if (root != nullptr) {
    rootMessenger = BMessenger(root);
    root->Run();
  }
}

TestTree::~TestTree() {
  // The root goes first, while the collector can still receive what it sends on its way out.
  QuitRoot();
  // Read beforehand, because Quit() deletes the looper; Quit() also requires the looper to be
  // locked.
  const thread_id thread = collector->Thread();
  if (collector->Lock()) collector->Quit();
  status_t ignored;
  wait_for_thread(thread, &ignored);
}

status_t TestTree::Send(const BMessage& message, bigtime_t timeout) {
  BMessage copy(message);
  return rootMessenger.SendMessage(&copy, nullptr, timeout);
}

void TestTree::QuitRoot() {
  if (root == nullptr) return;
  // Noted before the command is sent, since `root` may no longer be touched once the node is
  // quitting.
  const thread_id thread = root->Thread();
  BMessage quit(KN_COMMAND_QUIT);
  quit.AddString(KN_NAME_TO, "");
  rootMessenger.SendMessage(&quit);
  status_t ignored;
  wait_for_thread(thread, &ignored);
  // Makes a second call do nothing, such as the destructor's after a test has quit the root
  // itself.
  root = nullptr;
}

// --- Commands ---------------------------------------------------------------------------

BMessage ReplyTemplate(uint32 what) {
  BMessage reply(what);
  reply.AddString(KN_NAME_TO, "/..");
  return reply;
}

BMessage AddCommand(const char* to) {
  BMessage command(KN_COMMAND_ADDCOMPONENTS);
  if (to != nullptr) command.AddString(KN_NAME_TO, to);
  BMessage success = ReplyTemplate(kSuccess);
  BMessage failure = ReplyTemplate(kFailure);
  command.AddMessage(KN_NAME_ONSUCCESS, &success);
  command.AddMessage(KN_NAME_ONFAILURE, &failure);
  return command;
}

BMessage WorkerArchive(const char* name) {
  BMessage archive;
  archive.AddString("class", "ServerTestWorker");
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(servertest::kWorkerAddOn, KN_ARCHITECTURE_X86, true));
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  archive.AddString(servertest::kName, name);
  return archive;
}

// Adds a worker to the node at `path` and waits for that node's answer. Give the path without a
// leading slash: "a" waits for a reply from "/a". Just one such reply may be kept, so forget older
// ones before shipping to the same path again.
bool ShipWorker(TestTree& tree, const char* path, const char* name) {
  BMessage add = AddCommand(path);
  BMessage worker = WorkerArchive(name);
  add.AddMessage(KN_NAME_WORKERS, &worker);
  tree.Send(add);
  const std::string from = std::string("/") + path;
  const std::vector<BMessage> replies = tree.App().WaitFor(
      [&from](const BMessage& reply) {
        const char* sender = reply.FindString(KN_NAME_FROM);
        return (reply.what == kSuccess || reply.what == kFailure) && sender != nullptr &&
               from == sender;
      },
      1);
  return replies.size() == 1 && replies[0].what == kSuccess;
}

// Returns the process id the worker reports, or -1 if no pong came. `seq` ties the pong to this
// ping, so use a number that no kept pong carries.
int32 PingFrom(TestTree& tree, const char* path, int32 seq) {
  BMessage ping(servertest::kPing);
  ping.AddString(KN_NAME_TO, path);
  ping.AddInt32(servertest::kSeq, seq);
  tree.Send(ping);
  const std::vector<BMessage> pongs = tree.App().WaitFor(
      [seq](const BMessage& message) {
        int32 got = -1;
        return message.what == servertest::kPong &&
               message.FindInt32(servertest::kSeq, &got) == B_OK && got == seq;
      },
      1);
  int32 pid = -1;
  if (pongs.size() == 1) pongs[0].FindInt32(servertest::kPid, &pid);
  return pid;
}

KNNodeSpec RemoteChild(const char* name, int port, const char* password) {
  BMessage specMessage;
  // A null password leaves the field out altogether, which differs from sending an empty one.
  if (password != nullptr) specMessage.AddString("password", password);
  return KNNodeSpec(name, "localhost", port, specMessage);
}

// --- Raw client ------------------------------------------------------------------------

Listener::Listener() {
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for any free one, which getsockname then reports, so parallel
  // tests do not collide.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket, 16) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port = ntohs(address.sin_port);
}

Listener::~Listener() {
  if (socket >= 0) close(socket);
}

// The caller owns the returned descriptor. The result is -1 on a timeout, and also when the
// listener could not be set up, since poll ignores a negative descriptor.
int Listener::Accept(std::chrono::milliseconds patience) {
  pollfd waiting = {socket, POLLIN, 0};
  if (poll(&waiting, 1, static_cast<int>(patience.count())) != 1) return -1;
  return accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectTo(int port) {
  const int connected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connected < 0 ||
      connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (connected >= 0) close(connected);
    return -1;
  }
  return connected;
}

bool SendIdentity(int socket, const KNNodeSpec& identity) {
  // The stream serves one record only, while the socket stays the caller's to use further and to
  // close.
  knSockIO stream(socket);
  return SendFlatObject(&stream, &identity, knFlatObjectSizeLimit) == B_OK;
}

bool ReceiveIdentity(int socket, KNNodeSpec& identity) {
  SetReceiveTimeout(socket, kReceiveSeconds);
  knSockIO stream(socket);
  return RecvFlatObject(&stream, &identity, knFlatObjectSizeLimit) == B_OK;
}

bool ReceiveMessage(int socket, BMessage& message) {
  SetReceiveTimeout(socket, kReceiveSeconds);
  knSockIO stream(socket);
  return message.Unflatten(&stream) == B_OK;
}

// Reads and discards whatever still arrives until the peer closes; a connection reset counts as
// closed too.
bool WaitForClose(int socket, std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  char byte;
  for (;;) {
    // Worked out anew each round, so arriving bytes and interruptions do not stretch the patience.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting = {socket, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) != 1) continue;
    const ssize_t count = recv(socket, &byte, 1, 0);
    if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void CloseSocket(int socket) {
  // Ignoring negative numbers lets callers pass a socket that was never opened or was already set
  // to -1.
  if (socket >= 0) close(socket);
}

}  // namespace kntest
