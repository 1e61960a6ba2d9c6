// The server's command line, policy and usage text, and the node process's
// start from its startup block.
#include "knServerStartup.h"

#include <KNAccessPolicy.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>
#include <Messenger.h>
#include <OS.h>
#include <fcntl.h>
#include <knTLSCredentials.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NodeApplication.h"
#include "ServerApplication.h"
#include "kernel/internal/knSyscall.h"
#include "knServerSettings.h"

namespace {

const char* const kUsageLines[] = {
    "===============================================================================\n",
    "=\n",
    "= Usage:  libkelpnet.so [policy=filename] [param1=value1] [param2=value2] [...]\n",
    "= Here are some valid example invocations:\n",
    "= \n=   libkelpnet.so\n",
    "=     (Starts a server process with the default access policy, and NO PASSWORD\n",
    "=      REQUIRED!  While this makes testing easy, it's roughly equivalent to\n",
    "=      running a telnet daemon with no password required, so only do this if you\n",
    "=      are on an isolated network!)\n",
    "= \n=   libkelpnet.so password=bluefinch\n",
    "=     (Starts a server process with the default access policy, but will only\n",
    "=      allow connections that supply the password 'bluefinch' to connect)\n",
    "= \n=   libkelpnet.so password=bluefinch port=2996\n",
    "=     (Starts a server process with the default access policy, listening on\n",
    "=      port 2996, that only allow connections that supply the password\n",
    "=      'bluefinch' to connect)\n",
    "= \n=   libkelpnet.so port=2996 password=bluefinch debug=1\n",
    "=     (Same as the previous example, but turns on debug printing also)\n",
    "= \n=   libkelpnet.so priority=15 encoding=zlibheavy\n",
    "=     (Starts a server with all threads running at priority 15, and with\n",
    "=      zlib level 6 compression applied to all TCP-transmitted BMessages)\n",
    "= \n=   libkelpnet.so policy=myPolicyAddOnFile class=myPolicy\n",
    "=                 myParam=aNiceValue anotherParam=aMeanValue\n",
    "=     (Starts a server with your own custom policy add-on, and adds the typed\n",
    "=      in parameters as strings to the add-ons rehydration/archive BMessage.\n",
    "=      If the class parameter isn't specified, it will be assumed that the name\n",
    "=      of the policy class is the same as the name of the add-on file.\n",
    "=      See the Kelpnet documentation for more info on custom KNAccessPolicy's.\n",
    "=\n",
    "===============================================================================\n",
};

// The longest password file read.
const size_t kPasswordFileLimit = 4096;

// Every held connection costs a descriptor: the server may open as many as
// the system lets it.
void RaiseDescriptorLimit() {
  // Only the soft limit is raised, which needs no privilege: 1024 under a hard limit of 4096
  // becomes 4096. A failure is ignored, and the server then runs with the limit it was given.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Frees text that strdup() or realpath() took from malloc, for which unique_ptr's default delete
// would be wrong.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The text after the last '/', or the whole path when it has none.
const char* LeafName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

BMessage BuildPolicyArchive(int argc, char** argv) {
  BMessage archive;
  for (int i = 1; i < argc; i++) {
    // The argument is split in a copy, since its '=' is overwritten with a terminator:
    // knCheckServerArguments parses the same argv again and must still find it.
    std::unique_ptr<char, FreeDeleter> copy(strdup(argv[i]));
    if (copy == nullptr) {
      std::printf("KelpnetServer: warning, strdup() failed!\n");
      continue;
    }
    char* equals = std::strchr(copy.get(), '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    // Splitting at the first '=' turns "param=a=b" into the name "param" and the value "a=b". A
    // repeated name adds a second value to its field, and FindString without an index returns the
    // first, so the earlier word wins.
    archive.AddString(copy.get(), equals + 1);
  }
  return archive;
}

void knPrintUsage() {
  for (const char* line : kUsageLines) std::printf("%s", line);
}

KNAccessPolicy* knMakeServerPolicy(BMessage& archive) {
  if (!archive.HasString("policy")) return new KNDefaultAccessPolicy(&archive);
  // A copy: adding to the archive moves its contents.
  const std::string addOnPath = archive.FindString("policy");

  KNFileSpec addOnSpec;
  const KNFlavor flavor(addOnPath.c_str(), KNGetArchitectureBits(), true);
  if (flavor.InitCheck() != B_OK || addOnSpec.AddFlavor(flavor) != B_OK) {
    std::printf("ERROR:  policy add-on file [%s] not found!\n", addOnPath.c_str());
  } else {
    archive.AddFlat(KN_NAME_ADDONSPEC, &addOnSpec);
    // policy=plugins/myPolicy without class= gives the class "myPolicy"; a class= word is kept.
    if (!archive.HasString("class")) archive.AddString("class", LeafName(addOnPath.c_str()));
  }
  KNDistributableObject* object = KNCreateDistributableObject(archive);
  // An add-on may make an object that is no access policy. The cast then gives null, and the
  // object is deleted here because the caller gets no pointer to it.
  KNAccessPolicy* policy = dynamic_cast<KNAccessPolicy*>(object);
  if (policy == nullptr) KNDeleteDistributableObject(object);
  return policy;
}

bool knReadPasswordFile(const char* path, std::string* password) {
  std::string why;
  if (knReadPasswordFile(path, password, &why)) return true;
  std::printf("KelpnetServer:  Error, password-file [%s] %s.\n", path, why.c_str());
  return false;
}

bool knReadPasswordFile(const char* path, std::string* password, std::string* whyNot) {
  auto refuse = [whyNot](const char* why) {
    *whyNot = why;
    return false;
  };
  const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return refuse(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{file};
  // Asks the open descriptor, not the path, so that the type and permissions checked are those of
  // the very file that is read, even if the path is replaced meanwhile.
  struct stat status;
  if (fstat(file, &status) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return refuse("is not a regular file");
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return refuse("may be used by others than its owner (allow its owner only: chmod 600)");
  // One byte more than the limit: a file of 4096 bytes leaves room to spare, while one that fills
  // all 4097 is known to be too long without reading further. The final line end counts towards
  // the limit.
  char text[kPasswordFileLimit + 1];
  size_t length = 0;
  for (;;) {
    const ssize_t got =
        knRetryOnEintr([&] { return read(file, text + length, sizeof(text) - length); });
    if (got < 0) return refuse(std::strerror(errno));
    if (got == 0 || (length += size_t(got)) == sizeof(text)) break;
  }
  const auto forget = [&] { explicit_bzero(text, sizeof(text)); };
  if (length > kPasswordFileLimit) {
    forget();
    return refuse("is longer than 4096 bytes");
  }
  // "secret\r\n" becomes "secret", but "secret\n\n" keeps one '\n' as part of the password. The
  // '\r' comes second because it is last only once the '\n' is gone.
  if (length > 0 && text[length - 1] == '\n') length--;
  if (length > 0 && text[length - 1] == '\r') length--;
  // Both findings are taken before forget() wipes the text, as the buffer tells nothing
  // afterwards. *password stays untouched when either refuses the file.
  const bool empty = length == 0;
  const bool zeroByte = std::memchr(text, '\0', length) != nullptr;
  if (!empty && !zeroByte) password->assign(text, length);
  forget();
  if (empty) return refuse("is empty");
  if (zeroByte) return refuse("holds a zero byte");
  return true;
}

bool knCheckServerArguments(int argc, char** argv, BMessage& archive) {
  const bool addOn = archive.HasString("policy");
  std::vector<std::string> unread;
  bool valid = true;
  for (int i = 1; i < argc; i++) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr) {
      unread.push_back(argv[i]);
      continue;
    }
    // Only the name: the value of a mistyped name may be a secret.
    const std::string name(argv[i], size_t(equals - argv[i]));
    // The TLS settings are the server's own, checked whatever policy it runs.
    if (addOn && name.compare(0, 4, "tls-") != 0) continue;
    const char* problem;
    // A name the policy does not read is only noted for later; a name it reads with a bad value
    // leaves the reason in `problem`. The loop goes on after a bad value, so that one run reports
    // each of them.
    if (!KNDefaultAccessPolicy::ReadsParameter(name.c_str(), equals + 1, &problem)) {
      unread.push_back(name + "=");
    } else if (problem != nullptr) {
      std::printf("KelpnetServer:  Error, %s%s.\n", argv[i], problem);
      valid = false;
    }
  }
  if (!valid) return false;

  const char* passwordFile;
  if (!addOn && archive.FindString("password-file", &passwordFile) == B_OK) {
    if (archive.HasString("password")) {
      std::printf("KelpnetServer:  Error, give either password= or password-file=, not both.\n");
      return false;
    }
    std::string password;
    if (!knReadPasswordFile(passwordFile, &password)) return false;
    // From here on a password from a file looks like one from the command line, both to the check
    // below and to the policy built later.
    archive.AddString("password", password.c_str());
    explicit_bzero(&password[0], password.size());
  }

  if (unread.empty()) return true;
  // Must follow the reading of password-file=, which counts as a password too. The word "verbose"
  // alone stops the start; with password=bluefinch beside it, the server starts and warns about
  // [verbose].
  if (!addOn && !archive.HasString("password")) {
    std::string names;
    for (const std::string& word : unread) names += " [" + word + "]";
    std::printf(
        "KelpnetServer:  Error, not starting a server without a password with arguments it does "
        "not read:%s\n",
        names.c_str());
    return false;
  }
  for (const std::string& word : unread)
    std::printf("KelpnetServer:  Warning, ignoring argument [%s]\n", word.c_str());
  return true;
}

bool knLoadServerTLS(BMessage& archive, std::shared_ptr<const knTLSCredentials>* credentials) {
  for (const char* name : {"tls-cert", "tls-key", "tls-ca"}) {
    const char* path;
    if (archive.FindString(name, &path) != B_OK) continue;
    // realpath() needs the file to exist, so a wrong path is reported here under its setting's
    // name. It resolves against the current directory, hence this runs before
    // knApplyServerSettings changes that.
    std::unique_ptr<char, FreeDeleter> absolute(realpath(path, nullptr));
    if (absolute == nullptr) {
      std::printf("KelpnetServer:  Error, %s=%s: %s.\n", name, path, std::strerror(errno));
      return false;
    }
    archive.ReplaceString(name, absolute.get());
  }
  std::string why;
  *credentials = knTLSCredentials::FromSettings(archive, &why);
  // Null credentials without a reason mean that no TLS setting was given, which is no error.
  if (*credentials == nullptr && !why.empty()) {
    std::printf("KelpnetServer:  Error, TLS: %s.\n", why.c_str());
    return false;
  }
  return true;
}

int knRunServer(const char* programPath, char** environment, int argc, char** argv) {
  if (argc <= 1)
    std::printf("(Note:  Run libkelpnet.so -help for info on command line arguments)\n");
  std::vector<std::string> words;
  std::string error;
  if (!knReadServerWords(argc, argv, words, error)) {
    std::printf("KelpnetServer:  Error, %s.\n", error.c_str());
    return KN_EXIT_BAD_COMMAND_LINE;
  }
  // The config files' lines count as arguments after the command line's.
  std::vector<char*> wordArguments = {argv[0]};
  // The pointers lead into the strings of `words`, which must not grow or change while
  // wordArguments is in use. argv[0] fills the program name's place, which the parsers skip by
  // starting at 1.
  for (std::string& word : words) wordArguments.push_back(&word[0]);
  const int wordCount = int(wordArguments.size());
  BMessage archive = BuildPolicyArchive(wordCount, wordArguments.data());
  if (!knCheckServerArguments(wordCount, wordArguments.data(), archive))
    return KN_EXIT_BAD_COMMAND_LINE;
  std::shared_ptr<const knTLSCredentials> tls;
  if (!knLoadServerTLS(archive, &tls)) return KN_EXIT_BAD_COMMAND_LINE;
  // Changes the working directory, so it comes after password-file= and the tls- paths have been
  // resolved from the directory the server was started in.
  if (!knApplyServerSettings(archive, error)) {
    std::printf("KelpnetServer:  Error, %s.\n", error.c_str());
    return KN_EXIT_BAD_COMMAND_LINE;
  }
  KNAccessPolicy* policy = knMakeServerPolicy(archive);
  if (policy == nullptr) {
    std::printf("Fatal error:  Couldn't instantiate your policy add-on!\n");
    return 0;
  }
  if (policy->Archive(&archive, true) != B_OK) {
    std::printf("Fatal error:  The Archive() method of the KNAccessPolicy failed.\n");
    KNDeleteDistributableObject(policy);
    return 0;
  }
  RaiseDescriptorLimit();
  // A stop signal (systemd's SIGTERM, Ctrl-C) ends the server as a quit
  // does: sessions closed, the policy told. Blocked here, before the
  // server's threads exist, the signals reach only the watcher's wait;
  // node processes start with none blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  // The watcher exists before the server prints that it listens: an idle
  // server's threads are counted from then on.
  std::promise<BMessenger> application;
  std::atomic<bool> serving{true};
  std::thread watcher([&stopSignals, &serving, target = application.get_future()]() mutable {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // A signal may come before the server object exists: get() waits until set_value() below hands
    // over the messenger, so an early stop is delayed, not lost.
    const BMessenger server = target.get();
    // Already false when the signal is the one sent below to end this thread after the server has
    // quit.
    if (!serving.load()) return;
    std::printf("Kelpnet server: stopping on signal %d.\n", signal);
    server.SendMessage(B_QUIT_REQUESTED);
  });
  auto* server = new ServerApplication(programPath, environment, archive, policy, std::move(tls));
  application.set_value(BMessenger(server));
  server->Run();
  // Cleared before the signal is sent, so that a watcher still in sigwait() wakes, sees it and
  // returns without messaging a server that has ended. The join then comes before the delete, and
  // before the locals the watcher holds by reference go away.
  serving.store(false);
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  delete server;
  // Restored last, since a stop signal let through earlier could end the process in the middle of
  // this clean-up.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

int knRunNodeProcess() {
  std::unique_ptr<char[]> block(new char[KN_STARTUP_BLOCK_LIMIT]);
  thread_id sender;
  // Waits until a block is sent to this thread. The call returns the sender's code, not the number
  // of bytes, so Unflatten below gets the buffer's size as its bound, not the message's length.
  const int32 code = receive_data(&sender, block.get(), KN_STARTUP_BLOCK_LIMIT);
  if (code != static_cast<int32>(KN_INTERNAL_STARTUP)) {
    std::printf("KelpnetNode:  Couldn't get startup data!\n");
    return 0;
  }
  BMessage startup;
  if (startup.Unflatten(block.get(), KN_STARTUP_BLOCK_LIMIT) != B_OK) return 0;
  block.reset();
  auto* node = new NodeApplication(startup);
  node->Run();
  delete node;
  return 0;
}
