/*
 * Supplies the peers that figures are compared with: ZeroMQ and plain TCP servers in separate
 * processes, a file relay chain, and two in-process queues. A server is this same executable
 * started again with a role on its command line; RunPeerRole turns that into one of the Serve
 * functions, which prints its address as its first line of output. PeerProcess reads that line,
 * and the client classes connect to it. Each burst or shipment ends with an acknowledgement from
 * the far side, so a caller that times it measures delivery and not just sending.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

// PeerProcess passes this as the first argument and RunPeerRole looks for it there.
constexpr char kRoleFlag[] = "--peer-role";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The whole of `size` bytes, or false.
bool WriteAll(int socket, const char* bytes, size_t size) {
  // send may take only part of the bytes, so the loop advances until none are left. MSG_NOSIGNAL
  // turns a closed connection into an error return; without it SIGPIPE would end the process.
  while (size > 0) {
    const ssize_t wrote = send(socket, bytes, size, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// Loops because recv returns whatever has arrived. An orderly close by the other side counts as
// failure if bytes are still owed, which is how the servers notice that their client is done.
bool ReadAll(int socket, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(socket, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The protocols here send tiny messages, such as an 8-byte count or a 1-byte acknowledgement,
// which Nagle's algorithm could hold back and so distort the timing.
void SetNoDelay(int socket) {
  int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sockets are bound to port *, which lets the system choose; this asks for the address that was
// really taken. The text comes back NUL-terminated.
std::string LastEndpoint(void* socket) {
  char endpoint[256];
  size_t size = sizeof endpoint;
  if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) return "";
  return endpoint;
}

void Announce(const std::string& address) {
  std::printf("%s\n", address.c_str());
  // In a spawned peer stdout is a pipe and therefore fully buffered. Without the flush the line
  // would stay in the buffer while the parent waits for it.
  std::fflush(stdout);
}

// PULL bound here; a message of no bytes ends a burst and is answered on a
// PUSH to `acks` with the count of messages since the last.
int ServeZmqSink(const char* acks) {
  void* context = zmq_ctx_new();
  void* pull = zmq_socket(context, ZMQ_PULL);
  void* push = zmq_socket(context, ZMQ_PUSH);
  // Both sockets are set up before the address is announced, so a client that has read the address
  // can already push to it.
  if (zmq_bind(pull, "tcp://127.0.0.1:*") != 0 || zmq_connect(push, acks) != 0) return 1;
  Announce(LastEndpoint(pull));
  zmq_msg_t message;
  zmq_msg_init(&message);
  uint64_t count = 0;
  while (zmq_msg_recv(&message, pull, 0) >= 0) {
    if (zmq_msg_size(&message) > 0) {
      count++;
      continue;
    }
    // The count goes out as raw bytes in host order, which works because both processes run on the
    // same machine from the same executable.
    zmq_send(push, &count, sizeof count, 0);
    count = 0;
  }
  return 0;
}

// REP bound here, answering each request with its own bytes.
int ServeZmqEcho() {
  // A REP socket must alternate receive and send, so the loop answers each request before taking
  // the next. A sent message is left empty and can be received into again.
  void* context = zmq_ctx_new();
  void* reply = zmq_socket(context, ZMQ_REP);
  if (zmq_bind(reply, "tcp://127.0.0.1:*") != 0) return 1;
  Announce(LastEndpoint(reply));
  zmq_msg_t message;
  zmq_msg_init(&message);
  while (zmq_msg_recv(&message, reply, 0) >= 0) zmq_msg_send(&message, reply, 0);
  return 0;
}

// One TCP connection: an 8-byte count of bytes, then that many bytes, read
// and dropped, then one byte back; again until the peer closes.
int ServeTcpSink() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 1;
  // Port 0 was bound, so the number comes from getsockname. The client may connect as soon as it
  // reads this, since the socket is already listening.
  Announce(std::to_string(ntohs(address.sin_port)));
  const int connection = accept(listener, nullptr, nullptr);
  if (connection < 0) return 1;
  SetNoDelay(connection);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    uint64_t remaining;
    if (!ReadAll(connection, reinterpret_cast<char*>(&remaining), sizeof remaining)) return 0;
    while (remaining > 0) {
      // Never asks for more than the current burst still owes. With 100 bytes remaining, the 1 MiB
      // buffer takes at most 100, leaving the next burst's count in the stream.
      const ssize_t got =
          recv(connection, &buffer[0], std::min<uint64_t>(remaining, buffer.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      remaining -= static_cast<uint64_t>(got);
    }
    const char ack = 'k';
    if (!WriteAll(connection, &ack, 1)) return 0;
  }
}

// A socket connected to the loopback port `port`, or -1.
int ConnectLoopback(int port) {
  const int connected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(connected);
    return -1;
  }
  SetNoDelay(connected);
  return connected;
}

// Succeeds only if every byte was written and close reported no error. A failed write breaks out
// instead of returning, so the file is closed in either case.
bool WriteFile(const char* path, const std::string& contents) {
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return false;
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t wrote = write(file, contents.data() + written, contents.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<size_t>(wrote);
  }
  return close(file) == 0 && written == contents.size();
}

// One connection: an 8-byte count of bytes, then that many, kept whole,
// written to `copy` and passed on to the relay at `nextPort` (0: none), then
// one byte back once the last relay has its copy; again until the peer
// closes.
int ServeFileRelay(const char* copy, int nextPort) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 1;
  // The onward connection is made before this relay announces itself, so the next relay must
  // already be listening: a chain is started from its last member backwards.
  const int next = nextPort > 0 ? ConnectLoopback(nextPort) : -1;
  if (nextPort > 0 && next < 0) return 1;
  Announce(std::to_string(ntohs(address.sin_port)));
  const int connection = accept(listener, nullptr, nullptr);
  if (connection < 0) return 1;
  SetNoDelay(connection);
  std::string contents;
  for (;;) {
    uint64_t size;
    if (!ReadAll(connection, reinterpret_cast<char*>(&size), sizeof size)) return 0;
    contents.resize(size);
    if (!ReadAll(connection, &contents[0], size) || !WriteFile(copy, contents)) return 0;
    char ack = 'k';
    // The local copy is already written when the contents go on, and the next relay's
    // acknowledgement is awaited before this one answers. An answer therefore means that every
    // relay from here onwards has written its file.
    if (next >= 0 && (!WriteAll(next, reinterpret_cast<const char*>(&size), sizeof size) ||
                      !WriteAll(next, contents.data(), size) || !ReadAll(next, &ack, 1)))
      return 0;
    if (!WriteAll(connection, &ack, 1)) return 0;
  }
}

}  // namespace

// Returns -1 if the command line does not ask for a peer role, so the caller can carry on as a
// normal run; any other value is an exit status. The servers block in here until their client goes
// away or they are killed. A known role with the wrong number of arguments is reported as unknown.
int RunPeerRole(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], kRoleFlag) != 0) return -1;
  const std::string role = argv[2];
  if (role == "zmq-sink" && argc == 4) return ServeZmqSink(argv[3]);
  if (role == "zmq-echo") return ServeZmqEcho();
  if (role == "tcp-sink") return ServeTcpSink();
  if (role == "file-relay" && argc == 5) return ServeFileRelay(argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "unknown peer role %s\n", role.c_str());
  return 2;
}

// Starts the peer and blocks until it has printed its address or ended. Both pipe ends are
// close-on-exec, so the child keeps only the duplicate made as its stdout.
PeerProcess::PeerProcess(const std::vector<std::string>& roleArguments) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return;
  std::vector<std::string> words = {"/proc/self/exe", kRoleFlag};
  words.insert(words.end(), roleArguments.begin(), roleArguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end; otherwise a child that dies before announcing would
  // never produce end of file, and the read below would wait forever.
  close(output[1]);
  if (spawned != 0) pid = -1;
  // The first line names where the peer listens.
  char c;
  while (pid > 0 && read(output[0], &c, 1) == 1 && c != '\n') address += c;
  close(output[0]);
}

// The guard matters because kill treats 0 and -1 as groups of processes, and -1 is what a failed
// spawn leaves here. Waiting after the kill reaps the child, so no zombie remains.
PeerProcess::~PeerProcess() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// User plus system time of all threads of this process; children are not included, which is what
// ProcessCpuSeconds is for.
double OwnCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command, which ends with the last ')': state is field 3,
  // utime and stime fields 14 and 15.
  const size_t end = text.rfind(')');
  // A process that is gone gives an empty text and so a result of 0. Otherwise the offset of 2
  // skips the parenthesis and the space after it, making the state the first word read.
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; number++)
    if (number >= 14) ticks += std::atof(field.c_str());
  // The kernel reports clock ticks: at 100 ticks per second, 250 user and 50 system ticks make 3
  // seconds.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Messages per second between two threads over ZeroMQ's inproc transport. Each socket is used by
// one thread at a time: the receiver has pull to itself until it is joined, and only then is pull
// closed here.
double InprocZmqRate(int count, size_t size) {
  void* context = zmq_ctx_new();
  void* push = zmq_socket(context, ZMQ_PUSH);
  void* pull = zmq_socket(context, ZMQ_PULL);
  zmq_bind(pull, "inproc://peers");
  zmq_connect(push, "inproc://peers");
  const std::string payload(size, 'p');
  const Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (int i = 0; i < count; i++) zmq_msg_recv(&message, pull, 0);
    zmq_msg_close(&message);
  });
  for (int i = 0; i < count; i++) zmq_send(push, payload.data(), payload.size(), 0);
  // The clock is read after the join, so the rate covers receipt of the last message as well as
  // thread start-up.
  receiver.join();
  const double rate = count / Seconds(start);
  zmq_close(push);
  zmq_close(pull);
  // Terminating the context blocks while sockets are open, hence the closes first.
  zmq_ctx_term(context);
  return rate;
}

// The same exchange through a mutex, a condition variable and a deque, as a baseline without a
// messaging library.
double CondvarQueueRate(int count, size_t size) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  const std::string payload(size, 'p');
  const Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    for (int received = 0; received < count;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty(); });
      // Everything queued is taken under one lock, so a single wake-up can serve many messages.
      while (!queue.empty()) {
        queue.pop_front();
        received++;
      }
    }
  });
  for (int i = 0; i < count; i++) {
    // The copy is made before locking, which keeps its allocation out of the critical section.
    std::string message = payload;
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(message));
    // Only the step from empty to one message needs a signal: the receiver drains the queue before
    // it waits again, so it never sleeps while older messages are queued.
    if (queue.size() == 1) ready.notify_one();
  }
  receiver.join();
  return count / Seconds(start);
}

// The acknowledgement socket is bound first because its address is an argument of the sink
// process. Then the sink starts and announces its own address, and push connects to that. ready
// becomes true only when the whole sequence succeeded.
ZmqPushPeer::ZmqPushPeer() {
  context = zmq_ctx_new();
  acks = zmq_socket(context, ZMQ_PULL);
  if (zmq_bind(acks, "tcp://127.0.0.1:*") != 0) return;
  far = new PeerProcess({"zmq-sink", LastEndpoint(acks)});
  if (!far->Ready()) return;
  push = zmq_socket(context, ZMQ_PUSH);
  ready = zmq_connect(push, far->Address().c_str()) == 0;
}

ZmqPushPeer::~ZmqPushPeer() {
  delete far;
  // The sink is dead by now, so messages still queued for it can never be delivered. Zero linger
  // discards them; otherwise zmq_ctx_term could wait for them indefinitely.
  int linger = 0;
  if (push != nullptr) zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(acks, ZMQ_LINGER, &linger, sizeof linger);
  if (push != nullptr) zmq_close(push);
  zmq_close(acks);
  zmq_ctx_term(context);
}

// Sends the messages, then an empty one as end marker, and waits for the sink's count, which must
// equal count. size must be above zero, since an empty payload would itself end the burst.
bool ZmqPushPeer::Burst(int count, size_t size) {
  const std::string payload(size, 'p');
  for (int i = 0; i < count; i++) zmq_send(push, payload.data(), payload.size(), 0);
  zmq_send(push, "", 0, 0);
  uint64_t seen = 0;
  return zmq_recv(acks, &seen, sizeof seen, 0) == sizeof seen &&
         seen == static_cast<uint64_t>(count);
}

ZmqRequestPeer::ZmqRequestPeer() {
  far = new PeerProcess({"zmq-echo"});
  if (!far->Ready()) return;
  context = zmq_ctx_new();
  request = zmq_socket(context, ZMQ_REQ);
  ready = zmq_connect(request, far->Address().c_str()) == 0;
}

ZmqRequestPeer::~ZmqRequestPeer() {
  delete far;
  // The context is created only once the echo process is ready, so a null one means there are no
  // sockets to close.
  if (context == nullptr) return;
  int linger = 0;
  zmq_setsockopt(request, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(request);
  zmq_ctx_term(context);
}

// A REQ socket must alternate send and receive, so one request is in flight at a time. zmq_recv
// reports the full length of a message even when it truncates it, so a longer reply fails the
// comparison too.
bool ZmqRequestPeer::RoundTrip(size_t size) {
  const std::string payload(size, 'p');
  std::string echo(size, '\0');
  return zmq_send(request, payload.data(), size, 0) == static_cast<int>(size) &&
         zmq_recv(request, &echo[0], size, 0) == static_cast<int>(size);
}

TcpSinkPeer::TcpSinkPeer() {
  far = new PeerProcess({"tcp-sink"});
  if (far->Ready()) socket = ConnectLoopback(std::atoi(far->Address().c_str()));
}

// Closing the connection lets the sink see the end of the stream; deleting far then kills it if it
// is still running and reaps it.
TcpSinkPeer::~TcpSinkPeer() {
  if (socket >= 0) close(socket);
  delete far;
}

// Announces the total first, for instance 1000 messages of 64 bytes as 64000, because TCP keeps no
// message boundaries. The block is kept between calls and refilled only when the size changes.
bool TcpSinkPeer::Burst(int count, size_t size) {
  if (block.size() != size) block.assign(size, 'p');
  const uint64_t total = static_cast<uint64_t>(count) * size;
  if (!WriteAll(socket, reinterpret_cast<const char*>(&total), sizeof total)) return false;
  for (int i = 0; i < count; i++)
    if (!WriteAll(socket, block.data(), size)) return false;
  char ack;
  return ReadAll(socket, &ack, 1);
}

}  // namespace peers

namespace peers {

// The far relay starts first, with port 0 for no successor, because the near one needs its port as
// an argument and connects to it before announcing itself.
FileRelayPeer::FileRelayPeer(const std::string& directory)
    : nearCopy(directory + "/near.bin"), farCopy(directory + "/far.bin") {
  far = new PeerProcess({"file-relay", farCopy, "0"});
  if (!far->Ready()) return;
  near = new PeerProcess({"file-relay", nearCopy, far->Address()});
  if (near->Ready()) socket = ConnectLoopback(std::atoi(near->Address().c_str()));
}

FileRelayPeer::~FileRelayPeer() {
  if (socket >= 0) close(socket);
  delete near;
  delete far;
}

// Removes both copies, so the next Ship creates the files anew instead of truncating existing
// ones. A file that is not there is simply ignored.
void FileRelayPeer::Forget() {
  unlink(nearCopy.c_str());
  unlink(farCopy.c_str());
}

// The file is opened positioned at its end, so tellg gives its size, and is then rewound and read
// whole. The acknowledgement comes only after both relays have written their copies.
bool FileRelayPeer::Ship(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  contents.resize(static_cast<size_t>(file.tellg()));
  file.seekg(0);
  if (!file.read(&contents[0], static_cast<std::streamsize>(contents.size()))) return false;
  const uint64_t size = contents.size();
  char ack;
  return WriteAll(socket, reinterpret_cast<const char*>(&size), sizeof size) &&
         WriteAll(socket, contents.data(), contents.size()) && ReadAll(socket, &ack, 1);
}

}  // namespace peers
