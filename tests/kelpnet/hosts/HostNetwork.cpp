/*
 * Builds a network of hosts out of `ip` commands run as child processes, and takes it apart again.
 * Create clears what dead processes left, claims a subnet by giving a bridge its address, then
 * makes the hosts in turn: namespace, cable, directory, server. Each resource is noted in the
 * object in time for Destroy to undo a half-made network. Processes are matched to hosts by the
 * inode of their network namespace, and leftovers to their maker by the pid in the name.
 */
#include "HostNetwork.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

extern char** environ;

namespace kntest {

namespace {

namespace fs = std::filesystem;

// Every name made here starts with one of these, followed by the pid.
constexpr char kSpacePrefix[] = "kntest-";           // kntest-<pid>-h<n>
constexpr char kBridgePrefix[] = "knb";              // knb<pid> (interface names are short)
constexpr char kDirectoryPrefix[] = "kntest-host-";  // kntest-host-<pid>-h<n>
constexpr char kLauncher[] = "./kn-host-launcher";
// Serialises the choice of subnets (and the clean-up of dead processes'
// leftovers) between test processes.
constexpr char kLockFile[] = "/run/kntest-hosts.lock";
constexpr char kNftTable[] = "kntest_partition";

std::string SpaceName(pid_t pid, int host) {
  return kSpacePrefix + std::to_string(pid) + "-h" + std::to_string(host);
}

// Signal 0 only checks. Being refused permission also means that the process exists, so ESRCH
// alone counts as dead.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The inode of a namespace file, or 0.
ino_t InodeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<pid_t> PidsInSpace(const std::string& space) {
  std::vector<pid_t> pids;
  const ino_t wanted = InodeOf("/run/netns/" + space);
  // Past this test 0 can no longer match, so a process that ends during the scan, whose inode
  // reads as 0, is left out.
  if (wanted == 0) return pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a number: /proc also holds entries such as "self" and "net".
    if (*end != '\0' || pid <= 0) continue;
    if (InodeOf(std::string("/proc/") + entry->d_name + "/ns/net") == wanted)
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

// Ends every process in the namespace, then the namespace.
void RemoveSpace(const std::string& space) {
  // A process may start another between the scan and the kill, so the scan is repeated until it
  // finds none, for at most 200 rounds of waits of up to 50 ms, about ten seconds.
  for (int round = 0; round < 200; round++) {
    const std::vector<pid_t> pids = PidsInSpace(space);
    if (pids.empty()) break;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    // Killed processes leave the namespace once the kernel has torn them
    // down; this only bounds the wait.
    Eventually([&] { return PidsInSpace(space).empty(); }, std::chrono::milliseconds(50));
  }
  // This takes away the name under /run/netns, by which PidsInSpace finds processes, so it has to
  // come after the killing.
  RunCommand({"ip", "netns", "delete", space});
}

// The pid a name made here carries after `prefix`, or -1.
pid_t PidOf(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  char* end;
  const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
  // "kntest-812-h0" gives 812, as strtol stops at the dash. "kntest-host-812-h0" read with the
  // namespace prefix has no digit next and gives -1, so the overlapping prefixes are not confused.
  return end != name.c_str() + prefix.size() && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::vector<std::string> EntriesOf(const char* directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory);
  // /run/netns may not exist yet, which counts as empty. The names are collected before any is
  // used, so callers can delete entries while they go through the list.
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// What processes that have died left behind.
void RemoveLeftoversOfTheDead() {
  for (const std::string& name : EntriesOf("/run/netns")) {
    const pid_t pid = PidOf(name, kSpacePrefix);
    if (pid > 0 && !Alive(pid)) RemoveSpace(name);
  }
  for (const std::string& name : EntriesOf("/sys/class/net")) {
    const pid_t pid = PidOf(name, kBridgePrefix);
    if (pid > 0 && !Alive(pid)) RunCommand({"ip", "link", "delete", name});
  }
  // Relative to the working directory: directories left by a process that ran elsewhere are not
  // found.
  for (const std::string& name : EntriesOf(".")) {
    const pid_t pid = PidOf(name, kDirectoryPrefix);
    std::error_code ignored;
    if (pid > 0 && !Alive(pid)) fs::remove_all(name, ignored);
  }
}

// Holds the lock file while it lives.
class SubnetLock {
 public:
  // The lock belongs to the open file, so a child that inherited the descriptor would share it.
  // Close-on-exec keeps it out of the commands run meanwhile, and the destructor's close releases
  // the lock.
  SubnetLock() : fd(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0) {
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~SubnetLock() {
    if (fd >= 0) close(fd);
  }
  SubnetLock(const SubnetLock&) = delete;
  SubnetLock& operator=(const SubnetLock&) = delete;

 private:
  const int fd;
};

// The subnets 10.213.<n>.0/24 that some interface of this namespace uses.
std::set<int> SubnetsInUse() {
  std::set<int> used;
  std::string output;
  RunCommand({"ip", "-o", "-4", "address", "show"}, &output);
  const std::regex pattern("inet 10\\.213\\.([0-9]+)\\.");
  for (std::sregex_iterator it(output.begin(), output.end(), pattern), end; it != end; ++it)
    used.insert(std::atoi((*it)[1].str().c_str()));
  return used;
}

bool InPath(const char* program) {
  // `command -v` is built into the shell, hence sh. The name goes into the command line unquoted,
  // so it must be a plain word.
  return RunCommand({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the pipe's own two ends close there.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  std::vector<char*> arguments;
  for (const std::string& word : argv) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  pid_t pid;
  const int spawned =
      posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end still open here, the read below would never see the end of the output.
  close(ends[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting for the child, which would otherwise block on a full pipe. The
  // end comes when the last holder of the write end closes it, so a command that left a background
  // process with it would hold up this loop.
  for (ssize_t count; spawned == 0 && (count = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(count));
  }
  close(ends[0]);
  if (output != nullptr) *output = text;
  if (spawned != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A command ended by a signal gives -1 too, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string HostNetwork::WhyUnavailable() {
  if (geteuid() != 0) return "needs root: the hosts are network namespaces";
  if (!InPath("ip")) return "needs iproute2 (the ip command)";
  // A relative path: the tests have to run in the directory that holds the launcher.
  if (access(kLauncher, X_OK) != 0) return "the host launcher is not built";
  return "";
}

std::string HostNetwork::WhyNoPartitions() {
  if (!InPath("nft")) return "needs nftables (the nft command) to partition a host";
  return "";
}

HostNetwork::~HostNetwork() { Destroy(); }

bool HostNetwork::Fail(const std::string& why) {
  error = why;
  return false;
}

bool HostNetwork::Create(int count, const std::vector<std::string>& serverArguments,
                         const HostArguments& hostArguments) {
  {
    // Held until the bridge has its address, from when other processes see the subnet as used.
    // Starting the servers takes longer and needs no lock.
    SubnetLock lock;
    RemoveLeftoversOfTheDead();
    if (!MakeBridge()) return false;
  }
  for (int i = 0; i < count; i++)
    if (!MakeHost(i, serverArguments, hostArguments)) return false;
  return true;
}

bool HostNetwork::MakeBridge() {
  const std::set<int> used = SubnetsInUse();
  // Takes the lowest free number: with 1 and 2 in use, subnet becomes 3 and the bridge gets
  // 10.213.3.1.
  for (int n = 1; n < 255 && subnet < 0; n++)
    if (used.count(n) == 0) subnet = n;
  if (subnet < 0) return Fail("no free subnet in 10.213.0.0/16");
  const std::string name = kBridgePrefix + std::to_string(getpid());
  std::string output;
  if (RunCommand({"ip", "link", "add", name, "type", "bridge"}, &output) != 0)
    return Fail("ip link add " + name + ": " + output);
  // Set once the link exists, so that Destroy deletes it even when a later step fails.
  bridge = name;
  if (RunCommand({"ip", "address", "add", OwnAddress() + "/24", "dev", name}, &output) != 0 ||
      RunCommand({"ip", "link", "set", name, "up"}, &output) != 0)
    return Fail("bridge " + name + ": " + output);
  return true;
}

bool HostNetwork::MakeHost(int index, const std::vector<std::string>& serverArguments,
                           const HostArguments& hostArguments) {
  Host host;
  host.space = SpaceName(getpid(), index);
  // The bridge has .1 and hosts start at .11: host 2 on subnet 3 is 10.213.3.13.
  host.address = "10.213." + std::to_string(subnet) + "." + std::to_string(11 + index);
  std::string output;
  if (RunCommand({"ip", "netns", "add", host.space}, &output) != 0)
    return Fail("ip netns add " + host.space + ": " + output);
  // Listed as soon as the namespace exists, so that Destroy finds it whatever fails below. `host`
  // is moved from here; `made` is the one to fill in.
  hosts.push_back(std::move(host));
  Host& made = hosts.back();
  // Linux allows 15 characters in an interface name; "knv4194304.2" takes 12.
  made.outside = "knv" + std::to_string(getpid()) + "." + std::to_string(index);
  const std::string& outside = made.outside;
  // The far end is created inside the namespace as eth0. A new namespace starts with its loopback
  // down, so that is brought up as well.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", made.space},
      {"ip", "link", "set", outside, "master", bridge, "up"},
      {"ip", "-n", made.space, "address", "add", made.address + "/24", "dev", "eth0"},
      {"ip", "-n", made.space, "link", "set", "eth0", "up"},
      {"ip", "-n", made.space, "link", "set", "lo", "up"},
  };
  for (const std::vector<std::string>& step : steps)
    if (RunCommand(step, &output) != 0) return Fail(step[1] + " " + step[2] + ": " + output);

  made.directory = fs::absolute(std::string(kDirectoryPrefix) + std::to_string(getpid()) + "-h" +
                                std::to_string(index))
                       .string();
  std::error_code ignored;
  // create_directories gives false for a directory that already exists, so one left under the same
  // pid has to go first.
  fs::remove_all(made.directory, ignored);
  if (!fs::create_directories(made.directory, ignored))
    return Fail("cannot make " + made.directory);
  // Made absolute because the launcher passes it to execv as it stands, and the server runs in
  // another directory.
  char* program = realpath(kProgram, nullptr);
  if (program == nullptr) return Fail(std::string("no ") + kProgram);
  std::vector<std::string> argv = {kLauncher, made.space, "kn-host-" + std::to_string(index),
                                   program, "port=" + std::to_string(kServerPort)};
  std::free(program);
  argv.insert(argv.end(), serverArguments.begin(), serverArguments.end());
  if (hostArguments) {
    const std::vector<std::string> more = hostArguments(index, made.address);
    // An empty list is how the callback reports failure. A caller with nothing to add passes no
    // callback.
    if (more.empty()) return Fail("no arguments for host " + std::to_string(index));
    argv.insert(argv.end(), more.begin(), more.end());
  }
  made.server = std::make_unique<ChildProgram>();
  if (!made.server->Start(argv, made.directory))
    return Fail("cannot start the server of " + made.space);
  // This text in the server's output is taken as the sign that it listens, so children can be
  // asked for as soon as Create returns.
  if (!made.server->WaitForOutput(" access policy.\n"))
    return Fail("the server of " + made.space + " did not listen: " + made.server->Output());
  return true;
}

// at() throws for an index that has no host, here and in the methods below.
std::string HostNetwork::Address(int host) const { return hosts.at(host).address; }

std::string HostNetwork::OwnAddress() const { return "10.213." + std::to_string(subnet) + ".1"; }

std::string HostNetwork::Directory(int host) const { return hosts.at(host).directory; }

ChildProgram& HostNetwork::Server(int host) { return *hosts.at(host).server; }

KNNodeSpec HostNetwork::Child(const char* name, int host) const {
  return KNNodeSpec(name, Address(host).c_str(), kServerPort);
}

std::vector<pid_t> HostNetwork::Processes(int host) const {
  return PidsInSpace(hosts.at(host).space);
}

std::vector<pid_t> HostNetwork::NodeProcesses(int host) const {
  std::vector<pid_t> pids = Processes(host);
  // The launcher replaces itself with the server, so the pid it was started with is the server's
  // own.
  const pid_t server = hosts.at(host).server->Pid();
  pids.erase(std::remove(pids.begin(), pids.end(), server), pids.end());
  return pids;
}

bool HostNetwork::RunsOn(pid_t pid, int host) const {
  const ino_t space = InodeOf("/run/netns/" + hosts.at(host).space);
  // Without the test for 0, a missing namespace and a process that has ended would compare equal.
  return space != 0 && InodeOf("/proc/" + std::to_string(pid) + "/ns/net") == space;
}

bool HostNetwork::WaitForNodeProcesses(int host, size_t count,
                                       std::chrono::milliseconds patience) const {
  return Eventually([&] { return NodeProcesses(host).size() == count; }, patience);
}

bool HostNetwork::Partition(int host) {
  const std::string& space = hosts.at(host).space;
  // Dropped packets get no answer, so connections are not reset and peers see silence. The table
  // exists in the host's own namespace, which is why nft runs inside it.
  const std::string rules = std::string("table inet ") + kNftTable +
                            " {\n"
                            " chain in { type filter hook input priority 0; policy drop;"
                            " iif lo accept; }\n"
                            " chain out { type filter hook output priority 0; policy drop;"
                            " oif lo accept; }\n"
                            "}\n";
  const std::string file = "/tmp/" + space + ".nft";
  {
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return false;
    std::fputs(rules.c_str(), out);
    std::fclose(out);
  }
  const int status = RunCommand({"ip", "netns", "exec", space, "nft", "-f", file});
  std::remove(file.c_str());
  return status == 0;
}

bool HostNetwork::Heal(int host) {
  // Deleting the table takes its chains and rules along. On a host that is not partitioned there
  // is no table and this gives false.
  return RunCommand({"ip", "netns", "exec", hosts.at(host).space, "nft", "delete", "table", "inet",
                     kNftTable}) == 0;
}

void HostNetwork::Destroy() {
  for (Host& host : hosts) {
    // The server goes first, so that it starts nothing new while RemoveSpace ends the rest. The
    // directory goes last, when nothing should be writing to it.
    if (host.server) host.server->Kill();
    // Deleting one end deletes the pair at once; a namespace's own devices
    // go only when the kernel gets round to freeing it.
    if (!host.outside.empty()) RunCommand({"ip", "link", "delete", host.outside});
    RemoveSpace(host.space);
    std::error_code ignored;
    if (!host.directory.empty()) fs::remove_all(host.directory, ignored);
  }
  // Emptying the list and the bridge's name lets the destructor run this again after an explicit
  // call, with nothing left to do.
  hosts.clear();
  if (!bridge.empty()) RunCommand({"ip", "link", "delete", bridge});
  bridge.clear();
}

std::vector<std::string> HostNetwork::LeftoversOf(pid_t pid) {
  std::vector<std::string> found;
  // Pids are compared as numbers, so 81 does not match a name made by 812. Directories are not
  // reported.
  for (const std::string& name : EntriesOf("/run/netns"))
    if (PidOf(name, kSpacePrefix) == pid) found.push_back("namespace " + name);
  for (const std::string& name : EntriesOf("/sys/class/net"))
    if (PidOf(name, kBridgePrefix) == pid) found.push_back("bridge " + name);
  return found;
}

}  // namespace kntest
