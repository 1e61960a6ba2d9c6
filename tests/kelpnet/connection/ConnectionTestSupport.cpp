/*
 * Gives the connection tests both ends of loopback TCP links, a looper that collects messages, and
 * probes of the process's own state. A test connects to a listener's port, accepts the other end
 * and exchanges specs, messages or plain bytes over the socket. RawConnection does this itself,
 * putting a knConnection on one end and keeping the other as the peer. MessageSink passes messages
 * from its looper's thread to the test through state under a lock. The probes for descriptors,
 * sleeping threads and listening sockets read /proc and so depend on Linux.
 */
#include "ConnectionTestSupport.h"

#include <DataIO.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <OS.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <knConnection.h>
#include <knFlatObject.h>
#include <knRawConnection.h>
#include <knSockIO.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace {

// Port 0 lets the kernel choose a free port when the address is bound.
sockaddr_in loopbackAddress(uint16 port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A read that gets no data fails after kHangSeconds instead of hanging the whole test run.
void limitReads(int socket) {
  timeval limit = {kHangSeconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

size_t countEntries(const char* directory) {
  DIR* listing = opendir(directory);
  if (listing == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(listing)) {
    // Names with a leading dot are skipped, which leaves out "." and "..".
    if (entry->d_name[0] != '.') count++;
  }
  closedir(listing);
  return count;
}

}  // namespace

// --- MessageSink -------------------------------------------------------------

class MessageSink::Looper : public BLooper {
 public:
  // The looper shares ownership of the state, so its handler can still use the state whatever the
  // sink itself has already let go.
  explicit Looper(std::shared_ptr<State> state) : BLooper("test sink"), fState(std::move(state)) {}
  void MessageReceived(BMessage* message) override {
    std::lock_guard<std::mutex> hold(fState->lock);
    fState->messages.push_back(*message);
    fState->arrived.notify_all();
  }

 private:
  std::shared_ptr<State> fState;
};

MessageSink::MessageSink() : fState(std::make_shared<State>()), fLooper(new Looper(fState)) {
  fMessenger = BMessenger(fLooper);
  fLooper->Run();
}

MessageSink::~MessageSink() {
  if (fLooper->Lock()) fLooper->QuitAndWait();
}

// Messages that arrived before the call count too: with two already stored, waiting for two
// returns at once. A `what` of 0 counts every message. The condition is checked with the lock
// held, and the result is false when the time runs out.
bool MessageSink::WaitFor(uint32 what, size_t count, int seconds) {
  std::unique_lock<std::mutex> hold(fState->lock);
  return fState->arrived.wait_for(hold, std::chrono::seconds(seconds), [&] {
    size_t seen = 0;
    for (const BMessage& message : fState->messages) {
      if (what == 0 || message.what == what) seen++;
    }
    return seen >= count;
  });
}

size_t MessageSink::Count(uint32 what) const { return Of(what).size(); }

std::vector<BMessage> MessageSink::Of(uint32 what) const {
  std::lock_guard<std::mutex> hold(fState->lock);
  std::vector<BMessage> found;
  for (const BMessage& message : fState->messages) {
    if (what == 0 || message.what == what) found.push_back(message);
  }
  return found;
}

std::vector<BMessage> MessageSink::All() const { return Of(0); }

void MessageSink::Clear() {
  std::lock_guard<std::mutex> hold(fState->lock);
  // Swapping with a temporary destroys the messages and also gives back the vector's memory, which
  // clear() need not do.
  std::vector<BMessage>().swap(fState->messages);
}

// --- Raw peer ----------------------------------------------------------------

TestListener::TestListener() {
  fSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof(address);
  // The steps stop at the first failure. Binding to port 0 makes the kernel pick a port, and
  // getsockname() then overwrites `address` with the one it chose.
  if (fSocket < 0 || bind(fSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fSocket, 16) != 0 ||
      getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The error text is built before Close(), which could change errno.
    ADD_FAILURE() << "no test listener: " << std::strerror(errno);
    Close();
    return;
  }
  fPort = ntohs(address.sin_port);
}

TestListener::~TestListener() { Close(); }

int TestListener::Accept(int seconds) {
  if (fSocket < 0) return -1;
  pollfd entry = {fSocket, POLLIN, 0};
  // Waiting in poll() first gives accept a time limit; a timeout returns -1 just as an error does.
  if (poll(&entry, 1, seconds * 1000) != 1) return -1;
  const int connected = accept4(fSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (connected >= 0) limitReads(connected);
  return connected;
}

// This ends the listening but keeps the descriptor open, so its number cannot be given to another
// file while some thread still uses it.
void TestListener::Shutdown() {
  if (fSocket >= 0) shutdown(fSocket, SHUT_RDWR);
}

void TestListener::Close() {
  if (fSocket >= 0) close(fSocket);
  // Resetting the field makes a second Close(), such as the destructor's, harmless; the number may
  // belong to another file by then.
  fSocket = -1;
}

int ConnectTo(uint16 port) {
  const int connecting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connecting < 0) return -1;
  sockaddr_in address = loopbackAddress(port);
  if (connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(connecting);
    return -1;
  }
  limitReads(connecting);
  return connecting;
}

// Works in two steps: collect the inode numbers of this process's sockets, then look in the
// kernel's IPv4 table for a listening row with this port and one of those inodes. The table also
// lists other processes' sockets, so the port alone would not be enough.
bool ThisProcessListensAt(uint16 port) {
  std::set<std::string> inodes;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  while (dirent* entry = readdir(listing)) {
    char target[64];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink() does not terminate its result, hence the byte kept free. Entries that are not
    // links, such as "." and "..", fail and are skipped.
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(std::to_string(inode));
  }
  closedir(listing);
  FILE* table = std::fopen("/proc/self/net/tcp", "r");
  if (table == nullptr) return false;
  char line[512];
  bool listens = false;
  while (std::fgets(line, sizeof(line), table) != nullptr) {
    unsigned int localPort, state;
    char inode[32];
    // The table's heading does not yield three values and is passed over. Ports are printed in
    // hexadecimal, so 8080 appears as 1F90. State 0A marks a listening socket.
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %31s", &localPort,
                    &state, inode) != 3)
      continue;
    if (localPort == port && state == 0x0A && inodes.count(inode) > 0) listens = true;
  }
  std::fclose(table);
  return listens;
}

void CloseSocket(int socket) {
  if (socket >= 0) close(socket);
}

bool ReadIdentity(int socket, KNNodeSpec* identity) {
  knSockIO stream(socket);
  return RecvFlatObject(&stream, identity, knFlatObjectSizeLimit) == B_OK;
}

bool SendIdentity(int socket, const KNNodeSpec& identity) {
  knSockIO stream(socket);
  return SendFlatObject(&stream, &identity, knFlatObjectSizeLimit) == B_OK;
}

bool SendReplySpec(int socket) { return SendIdentity(socket, KNNodeSpec()); }

// Only the arrival of a readable spec counts; its contents are dropped.
bool ReadReplySpec(int socket) {
  KNNodeSpec reply;
  return ReadIdentity(socket, &reply);
}

bool ReadMessage(int socket, BMessage* message) {
  knSockIO stream(socket);
  return message->Unflatten(&stream) == B_OK;
}

bool WriteMessage(int socket, const BMessage& message) {
  return WriteBytes(socket, FlatBytes(message));
}

bool WriteBytes(int socket, const std::string& bytes) {
  knSockIO stream(socket);
  // A short write counts as failure.
  return stream.Write(bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// Only an orderly close by the other side gives 0. A timeout or a reset returns false, and so does
// a waiting byte, which is consumed by the check.
bool ReadsEndOfStream(int socket) {
  char byte;
  ssize_t got;
  do {
    got = recv(socket, &byte, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

std::string FlatBytes(const BMessage& message) {
  const ssize_t size = message.FlattenedSize();
  std::string bytes(size_t(size > 0 ? size : 0), '\0');
  if (size <= 0 || message.Flatten(&bytes[0], size) != B_OK) ADD_FAILURE() << "cannot flatten";
  return bytes;
}

BMessage TestMessage(int32 index, size_t padding) {
  BMessage message('TEST');
  message.AddInt32("index", index);
  if (padding > 0) {
    std::string bytes(padding, '\0');
    // The letters depend on both position and index, so shifted or mixed-up data shows. Index 0
    // starts "ahov" and index 1 starts "bipw".
    for (size_t i = 0; i < padding; i++) bytes[i] = char('a' + (i * 7 + size_t(index)) % 26);
    message.AddData("padding", B_RAW_TYPE, bytes.data(), ssize_t(bytes.size()));
  }
  return message;
}

KNNodeSpec LocalSpec(uint16 port, const char* password) {
  BMessage specMessage;
  // A null password leaves the field out, whereas an empty one would be added as an empty string.
  if (password != nullptr) specMessage.AddString("password", password);
  return KNNodeSpec("peer", "127.0.0.1", port, specMessage);
}

// NI_NAMEREQD makes the lookup fail when the address has no name, and the numeric form is then
// returned instead.
std::string NameOfLoopback() {
  sockaddr_in address = loopbackAddress(0);
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof(address), name, sizeof(name),
                  nullptr, 0, NI_NAMEREQD) != 0)
    return "127.0.0.1";
  return name;
}

// The listing's own descriptor is counted too, the same in every call.
size_t CountDescriptors() { return countEntries("/proc/self/fd"); }

namespace {

// Files in /proc do not report a useful size, so the text is read in chunks until nothing is left.
// A file that cannot be opened, for example because its thread has just ended, gives an empty
// string.
std::string readFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return text;
  char chunk[512];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

bool someThreadSleeps(const std::string& name) {
  DIR* listing = opendir("/proc/self/task");
  if (listing == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    // The kernel keeps at most 15 characters of a thread's name, so a longer `name` would never
    // match.
    if (readFile(task + "/comm") != name + "\n") continue;
    // The state follows the parenthesised command name.
    const std::string stat = readFile(task + "/stat");
    // The command name may itself contain a parenthesis, so the last one is searched for. In "7
    // (a)b) S 1" the state is the character two places after it.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
      found = true;
  }
  closedir(listing);
  return found;
}

}  // namespace

// Any interruptible sleep counts, so the result shows that the thread is blocked but not in which
// call.
bool WaitForSleepingThread(const std::string& name, int seconds) {
  return Eventually([&] { return someThreadSleeps(name); }, std::chrono::seconds(seconds));
}

// --- RawConnection -----------------------------------------------------------

RawConnection::RawConnection(const BMessenger& target, int32 id, int32 encoding, bool start) {
  TestListener listener;
  // One thread can do both ends, because the kernel completes the connection while it waits in the
  // listener's queue. The listener closes when the constructor returns; the accepted socket stays
  // open.
  const int near = ConnectTo(listener.Port());
  fPeer = listener.Accept();
  if (near < 0 || fPeer < 0) ADD_FAILURE() << "no loopback connection";
  fLooper = new knConnection(new knRawConnection(near), target, -1, id, BMessage(0),
                             KNNodeSpec("raw"), B_NORMAL_PRIORITY, encoding);
  fLooper->Run();
  if (start) {
    EXPECT_TRUE(Start());
  }
}

RawConnection::~RawConnection() {
  // The connection is told to quit before the peer's end closes, so its end is not brought about
  // by the peer hanging up.
  Quit();
  CloseSocket(fPeer);
}

status_t RawConnection::Post(const BMessage& message) {
  BMessage copy(message);
  return BMessenger(fLooper).SendMessage(&copy);
}

bool RawConnection::Start() {
  // Lock() fails once the looper has gone, and then nothing is started.
  if (!fLooper->Lock()) return false;
  const bool started = fLooper->StartThreads();
  fLooper->Unlock();
  return started;
}

void RawConnection::Quit() {
  if (fQuit) return;
  // The flag is set first because Quit() deletes the looper, after which `fLooper` must not be
  // touched. For the same reason no Unlock() follows.
  fQuit = true;
  if (fLooper->Lock()) fLooper->Quit();
}

void RawConnection::ClosePeer() {
  CloseSocket(fPeer);
  // This keeps the destructor from closing the same number again.
  fPeer = -1;
}

// Takes the place of Quit() and shares its flag, so whichever runs first ends the looper and the
// other does nothing. After an earlier quit the result is empty and the list is left as it was.
std::string RawConnection::QuitAndCollect(BList& undelivered) {
  if (fQuit || !fLooper->Lock()) return "";
  fQuit = true;
  return fLooper->QuitAndCollectUndelivered(undelivered);
}

// --- StdoutCapture -----------------------------------------------------------

StdoutCapture::StdoutCapture() {
  // Text buffered before the capture is written to the real output first; otherwise it would end
  // up in the file.
  std::fflush(stdout);
  char path[] = "/tmp/connection-test-stdout-XXXXXX";
  fFile = mkstemp(path);
  if (fFile < 0) {
    ADD_FAILURE() << "no capture file";
    return;
  }
  // The file loses its name at once but lives on until its descriptors are closed, so nothing is
  // left behind even if the test crashes.
  unlink(path);
  fSaved = dup(STDOUT_FILENO);
  dup2(fFile, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Peek() {
  if (fFile < 0) return "";
  std::fflush(stdout);
  std::string text;
  char chunk[4096];
  ssize_t got;
  // Descriptor 1 is a duplicate of `fFile` and shares its file position. Reading with explicit
  // offsets leaves that position alone, so later output is still appended at the end.
  for (off_t at = 0; (got = pread(fFile, chunk, sizeof(chunk), at)) > 0; at += got)
    text.append(chunk, size_t(got));
  return text;
}

bool StdoutCapture::WaitFor(const std::string& text) {
  return Eventually([&] { return Peek().find(text) != std::string::npos; });
}

std::string StdoutCapture::Finish() {
  if (fFile < 0) return "";
  // Peek() flushes stdout, so it has to run before the original output is restored, or the last
  // text would miss the file. With `fFile` reset below, a later call, such as the destructor's,
  // returns an empty string and changes nothing.
  const std::string text = Peek();
  dup2(fSaved, STDOUT_FILENO);
  close(fSaved);
  close(fFile);
  fFile = -1;
  return text;
}
