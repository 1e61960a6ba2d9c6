// kelpnet-top: attaches to a running tree through its status listener and
// shows every node as an indented table that refreshes each second (or
// once, or as JSON for scripts). It proves the listener's password as any
// peer proves a server's: in the identity it opens the session with.
#include <KNDirectConnection.h>
#include <KNNodeSpec.h>
#include <KNReplyCollector.h>
#include <KNStatusListener.h>
#include <KelpnetDefs.h>
#include <KelpnetVersion.h>
#include <OS.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "knTopView.h"

namespace {

// How long one answer may take: the listener itself answers within a few
// seconds, with what came, when a node does not.
const bigtime_t kAnswerPatience = 15000000;

struct Options {
  std::string host;
  int32 port = 0;
  std::string passwordFile;
  bool once = false;
  bool json = false;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kelpnet-top ADDR:PORT --password-file PATH [--once] [--json]\n"
               "  Shows the tree behind a status listener (KELPNET_STATUS of its application).\n"
               "  --once  print one table (or JSON object) and exit\n"
               "  --json  print JSON: {\"nodes\": [...]}, one object per node\n");
}

bool Parse(int argc, char** argv, Options& options, std::string& error) {
  std::string address;
  for (int i = 1; i < argc; i++) {
    const std::string argument = argv[i];
    if (argument == "--once") {
      options.once = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--password-file") {
      if (++i == argc) return error = "--password-file needs a path", false;
      options.passwordFile = argv[i];
    } else if (argument.rfind("--password-file=", 0) == 0) {
      options.passwordFile = argument.substr(16);
    } else if (!argument.empty() && argument[0] != '-' && address.empty()) {
      address = argument;
    } else {
      return error = "unknown argument " + argument, false;
    }
  }
  if (address.empty()) return error = "no ADDR:PORT given", false;
  if (options.passwordFile.empty()) return error = "no --password-file given", false;
  const size_t colon = address.rfind(':');
  options.host = colon == std::string::npos || colon == 0 ? "127.0.0.1" : address.substr(0, colon);
  const std::string digits = colon == std::string::npos ? address : address.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || port <= 0 || port > 65535)
    return error = "[" + address + "] is no ADDR:PORT", false;
  options.port = int32(port);
  return true;
}

// One session to the listener; the answers and the session's events arrive
// in the collector's inbox.
class Session {
 public:
  Session(const Options& options, const std::string& password) {
    BMessage identity;
    identity.AddString("password", password.c_str());
    connection = std::make_unique<KNDirectConnection>(
        collector.Target(),
        KNNodeSpec("kelpnet-top", options.host.c_str(), uint32(options.port), identity), true,
        B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  }

  // The listener's next answer; false, with `error` saying why, when the
  // session closed or nothing came in time.
  bool Ask(BMessage* answer, std::string& error) {
    if (connection->GetMessenger().SendMessage(KN_INTERNAL_GETSTATS) != B_OK)
      return error = "the session has gone", false;
    const bigtime_t end = system_time() + kAnswerPatience;
    for (;;) {
      const bigtime_t left = end - system_time();
      if (left <= 0 || !collector.NextMessage(answer, left))
        return error = "no answer from the status listener", false;
      if (answer->what == KN_INTERNAL_GETSTATS) return true;
      if (answer->what == KN_CODE_CONNECTIONCLOSED)
        return error = "the status listener closed the connection (wrong password, or it ended)",
               false;
    }
  }

 private:
  KNReplyCollector collector;
  std::unique_ptr<KNDirectConnection> connection;
};

// Waits up to `seconds` for SIGINT or SIGTERM; true when one came.
bool WaitForSignal(const sigset_t& signals, double seconds) {
  timespec timeout;
  timeout.tv_sec = time_t(seconds);
  timeout.tv_nsec = long((seconds - double(timeout.tv_sec)) * 1e9);
  int received;
  do {
    received = sigtimedwait(&signals, nullptr, &timeout);
  } while (received < 0 && errno == EINTR);
  return received > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kelpnet-top %s\n", KELPNET_VERSION);
    return 0;
  }
  Options options;
  std::string error;
  if (!Parse(argc, argv, options, error)) {
    std::fprintf(stderr, "kelpnet-top: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  std::string password;
  if (!KNReadPasswordFile(options.passwordFile.c_str(), &password, &error)) {
    std::fprintf(stderr, "kelpnet-top: password file [%s] %s\n", options.passwordFile.c_str(),
                 error.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Session session(options, password);
  std::unique_ptr<knTopSample> previous;
  for (;;) {
    BMessage answer;
    if (!session.Ask(&answer, error)) {
      std::fprintf(stderr, "kelpnet-top: %s\n", error.c_str());
      return 1;
    }
    auto sample =
        std::make_unique<knTopSample>(knReadTopSample(answer, system_time(), previous.get()));
    const std::string shown = options.json ? knTopJson(*sample) : knTopTable(*sample);
    if (!options.once && !options.json) std::fputs("\033[H\033[2J", stdout);
    std::fputs(shown.c_str(), stdout);
    std::fflush(stdout);
    if (options.once || WaitForSignal(signals, 1.0)) return 0;
    previous = std::move(sample);
  }
}
