// ServerApplication: the server program's application object. It listens
// through a session acceptor and, for every session that opens, starts a
// node process from the program's own file, hands it the client's call-back
// location and the policy archive, and tells the client that the node will
// connect back. Created, run and deleted by the program's main thread; its
// messages are handled on that thread.
#ifndef _SERVER_APPLICATION_H
#define _SERVER_APPLICATION_H

#include <Application.h>
#include <KNSessionAcceptor.h>
#include <Message.h>

#include <memory>
#include <string>

class KNAccessPolicy;
class knTLSCredentials;
class KNDirectConnection;

class ServerApplication : public BApplication {
 public:
  // Listens at once where `policy` says (ownership passes to the acceptor)
  // and prints the outcome; a server that cannot listen quits as soon as it
  // runs. `environment` is what node processes are started with; it must
  // outlive the server. With `tls` it accepts only TLS connections whose
  // client certificate comes from its CA.
  ServerApplication(const char* programPath, char** environment, const BMessage& policyArchive,
                    KNAccessPolicy* policy, std::shared_ptr<const knTLSCredentials> tls = nullptr);
  // Tells the policy, then closes every session and the policy with the
  // acceptor.
  ~ServerApplication() override;

  // Acts on a session's KN_CODE_CONNECTIONOPEN; ignores everything else.
  void MessageReceived(BMessage* message) override;

 private:
  // Starts the node process for a session that the server now owns; prints
  // why when it cannot.
  void StartNodeProcess(KNDirectConnection& session);

  // Constant after construction.
  const std::string programPath;
  char** const environment;
  const BMessage policyArchive;
  KNAccessPolicy* const policy;  // owned by the acceptor
  KNSessionAcceptor acceptor;    // aimed at this application
};

#endif  // _SERVER_APPLICATION_H
