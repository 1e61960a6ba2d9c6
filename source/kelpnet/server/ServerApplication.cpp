// The server's sessions: each opened session becomes a node process.
#include "ServerApplication.h"

#include <KNAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <image.h>
#include <knTLSCredentials.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "knServerStartup.h"

namespace {

// Prints one line when the node process `child` ends: its exit status, or
// the signal that ended it. Waits on a thread of its own, which the
// process's end (or the server's) finishes.
void ReportEndOf(thread_id child) {
  thread_info info;
  const long pid = get_thread_info(child, &info) == B_OK ? long(info.team) : long(child);
  std::thread([child, pid] {
    status_t value = B_ERROR;
    if (wait_for_thread(child, &value) != B_OK) return;
    if (value > 128 && value < 128 + NSIG) {
      std::printf("KelpnetServer:  node process %li ended by signal %i (%s)\n", pid,
                  int(value - 128), strsignal(int(value - 128)));
    } else {
      std::printf("KelpnetServer:  node process %li ended with exit status %i\n", pid, int(value));
    }
  }).detach();
}

}  // namespace

ServerApplication::ServerApplication(const char* programPath, char** environment,
                                     const BMessage& policyArchive, KNAccessPolicy* policy,
                                     std::shared_ptr<const knTLSCredentials> tls)
    : BApplication("application/x-vnd.Tarvik-KelpnetServer"),
      programPath(programPath),
      environment(environment),
      policyArchive(policyArchive),
      policy(policy),
      acceptor(BMessenger(this), policy, false) {
  const std::string authority = tls != nullptr ? tls->AuthorityPath() : "";
  acceptor.SetTLSCredentials(std::move(tls));
  if (acceptor.Start()) {
    std::printf("Kelpnet server is listening on port %li, using %s access policy.\n",
                static_cast<long>(acceptor.GetAcceptSpec().GetPortNumber()), policy->GetName());
    if (!authority.empty())
      std::printf("Kelpnet server accepts only TLS, with client certificates from [%s].\n",
                  authority.c_str());
  } else {
    std::printf("Error, couldn't bind to port!  Exiting...\n");
    PostMessage(B_QUIT_REQUESTED);
  }
  policy->OnServerStartup();
}

ServerApplication::~ServerApplication() { policy->OnServerShutdown(); }

void ServerApplication::MessageReceived(BMessage* message) {
  if (message->what != KN_CODE_CONNECTIONOPEN) return;
  int32 id;
  if (message->FindInt32(KN_NAME_CID, &id) != B_OK) {
    std::printf("ServerApplication:  ERROR, couldn't find CONNECTIONID code!\n");
    return;
  }
  std::unique_ptr<KNDirectConnection> session(acceptor.DetachSession(id));
  if (session == nullptr) {
    std::printf("ServerApplication:  ERROR, couldn't find KNDirectConnection id = %li!\n",
                static_cast<long>(id));
    return;
  }
  StartNodeProcess(*session);
  // Deleting the session sends what was queued (the notice) and closes it.
}

void ServerApplication::StartNodeProcess(KNDirectConnection& session) {
  KNNodeSpec callback;
  if (session.GetNodeSpec().GetSpecMessage().FindFlat(KN_NAME_CALLBACKSPEC, &callback) != B_OK) {
    std::printf("ServerApplication:  ERROR, couldn't find callback spec in message!\n");
    return;
  }
  if (!session.Start()) {
    std::printf("ServerApplication:  Couldn't start send thread to tell client I'll call back!\n");
    return;
  }

  BMessage startup(KN_INTERNAL_STARTUP);
  startup.AddFlat(KN_NAME_CALLBACKSPEC, &callback);
  startup.AddMessage(KN_NAME_POLICY, &policyArchive);
  // A block larger than a node process takes would only fail there.
  const ssize_t size = startup.FlattenedSize();
  std::unique_ptr<char[]> block(size > 0 && size <= KN_STARTUP_BLOCK_LIMIT ? new char[size]
                                                                           : nullptr);
  if (block == nullptr || startup.Flatten(block.get(), size) != B_OK) {
    std::printf("ServerAcceptor:  Error flattening startup info!\n");
    return;
  }

  const char* arguments[] = {programPath.c_str(), nullptr};
  const thread_id child = load_image(1, arguments, const_cast<const char**>(environment));
  if (child < 0) {
    std::printf("ServerAcceptor:  Unable to spawn child process!\n");
    return;
  }
  // A process that is never released would wait at its start forever:
  // whatever goes wrong from here on ends it.
  if (send_data(child, KN_INTERNAL_STARTUP, block.get(), size) != B_OK) {
    std::printf("ServerAcceptor:  Error sending startup data to new child process!\n");
    kill_thread(child);
    return;
  }
  if (resume_thread(child) != B_OK) {
    std::printf("ServerAcceptor:  Error resuming new process!\n");
    kill_thread(child);
    return;
  }
  ReportEndOf(child);
  BMessage notice(KN_INTERNAL_WILLCONNECTBACK);
  session.GetMessenger().SendMessage(&notice);
}
