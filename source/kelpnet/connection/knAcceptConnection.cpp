/*
 * Opens a listening port on the thread that starts the engine, then waits on it for one peer that
 * the access policy admits. StartThreads binds and stores the listener under the lock; the member
 * SetupConnection later takes it out and passes it to the static overload. That one draws events
 * from knPendingIdentities, closes the sockets it turns down and returns the admitted one after
 * sending a reply. BindPort and the static SetupConnection touch no member state, so
 * knCallbackConnection uses them with a listener and policy of its own.
 */
#include "knAcceptConnection.h"

#include <Autolock.h>
#include <OS.h>
#include <arpa/inet.h>
#include <knFlatObject.h>
#include <knSockIO.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "knConnectSocket.h"
#include "knConnectionLog.h"

namespace {

const char kWho[] = "knAcceptConnection";

// Connections a one-shot listener reads identities from at once; one more
// closes the oldest that has sent nothing.
const size_t kHeldConnections = 64;

}  // namespace

knAcceptConnection::knAcceptConnection(KNAccessPolicy* policy) : listenSocket(-1), policy(policy) {}

knAcceptConnection::~knAcceptConnection() {
  knSocketClose(listenSocket);
  delete policy;
}

bool knAcceptConnection::StartThreads(int32 threadPriority, int32 transmissionEncoding) {
  {
    BAutolock lock(this);
    // Refuses a second start even after the set-up has taken the listener: listenSocket is -1
    // again by then, but acceptorSpec still holds the bound port.
    if (listenSocket >= 0 || acceptorSpec.GetPortNumber() != 0) return false;
  }
  if (policy == nullptr) return false;
  KNNodeSpec spec = policy->GetListeningLocation();
  const int listening = BindPort(spec);
  if (listening < 0) return false;
  {
    // Stored before the base class starts the threads, because SetupConnection looks for the
    // listener here.
    BAutolock lock(this);
    acceptorSpec = spec;
    listenSocket = listening;
  }
  return knSharedConnectionImp::StartThreads(threadPriority, transmissionEncoding);
}

int knAcceptConnection::SetupConnection() {
  int listening;
  {
    BAutolock lock(this);
    listening = listenSocket;
    listenSocket = -1;
  }
  return SetupConnection(*this, listening, policy);
}

KNNodeSpec knAcceptConnection::GetAcceptorSpec() const {
  BAutolock lock(const_cast<knAcceptConnection*>(this));
  return acceptorSpec;
}

int knAcceptConnection::BindPort(KNNodeSpec& spec) {
  const int listening = knSocketOpen();
  if (listening < 0) {
    knConnectionPrint("BindPort():  Couldn't create socket!\n");
    return -1;
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16(spec.GetPortNumber()));
  if (HackBind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    knConnectionPrint("BindPort():  Couldn't bind socket to port %li!\n",
                      long(spec.GetPortNumber()));
    knSocketClose(listening);
    return -1;
  }
  if (knSocketListen(listening, 1) != 0) {
    knConnectionPrint("BindPort:  Couldn't listen() on socket!\n");
    knSocketClose(listening);
    return -1;
  }
  // The socket is asked for its port, since a request for port 0 ends on a real one; ntohs turns
  // it back into host order. The node spec is written only after this succeeds, so on failure it
  // keeps its old port and host.
  sockaddr_in bound;
  if (!knSocketLocalAddress(listening, &bound)) {
    knConnectionPrint("BindPort:  getsockname() failed!\n");
    knSocketClose(listening);
    return -1;
  }
  spec.SetPortNumber(ntohs(bound.sin_port));
  spec.SetHostName(knLocalHostName().c_str());
  return listening;
}

int knAcceptConnection::SetupConnection(knSharedConnectionImp& waiter, int listening,
                                        KNAccessPolicy* policy, bigtime_t identityLimit,
                                        bigtime_t waitLimit) {
  if (listening < 0) return -1;
  if (!waiter.WatchSetupSocket(listening, true)) {
    knSocketClose(listening);
    return -1;
  }
  // One absolute end for the whole wait, so refused peers cannot prolong it: a limit of 60000000
  // microseconds ends 60 seconds from now however many come. Infinity is passed through, as adding
  // the clock to it would overflow.
  const bigtime_t giveUpAt =
      waitLimit == B_INFINITE_TIMEOUT ? B_INFINITE_TIMEOUT : system_time() + waitLimit;
  knPendingIdentities pending(listening, kHeldConnections, identityLimit,
                              waiter.GetTLSCredentials().get());
  for (;;) {
    // An event that carries a socket hands over its ownership, so each branch below must close
    // that socket or pass it on; kStopped and kDeadline carry -1.
    knPendingIdentities::Event event = pending.Next(giveUpAt);
    if (event.kind == knPendingIdentities::Event::kUnreadable) {
      knConnectionPrint("knAcceptConnection:  RecvFlatObject failed!\n");
      knConnectionPrint("%s:  no identity came from %s%s%s\n", kWho,
                        knAddressText(event.peer).c_str(), event.why.empty() ? "" : ": ",
                        event.why.c_str());
      knSocketClose(event.socket);
      continue;
    }
    // The one peer this listener waits for could not be trusted, or could
    // not trust this side: waiting on would only delay the failure.
    if (event.kind == knPendingIdentities::Event::kRefusedTLS) {
      waiter.Explain(kWho, "TLS with %s failed: %s", knAddressText(event.peer).c_str(),
                     event.why.c_str());
      knSocketClose(event.socket);
      waiter.CloseSetupSocket(listening);
      return -1;
    }
    if (event.kind == knPendingIdentities::Event::kEvicted) {
      knConnectionPrint(
          "knAcceptConnection:  Too many connections without an identity, closed the oldest.\n");
      knSocketClose(event.socket);
      continue;
    }
    if (event.kind == knPendingIdentities::Event::kStopped) {
      // Saved first, because printing can change errno.
      const int error = errno;
      knConnectionPrint("knAcceptConnection:  accept() failed!\n");
      waiter.Explain(kWho, "no connection came: %s", std::strerror(error));
      waiter.CloseSetupSocket(listening);
      return -1;
    }
    if (event.kind == knPendingIdentities::Event::kDeadline) {
      knConnectionPrint(
          "knAcceptConnection:  No connection brought an identity it admits within %g seconds, "
          "giving up.\n",
          double(waitLimit) / 1000000);
      waiter.Explain(kWho, "no admitted identity within %g seconds", double(waitLimit) / 1000000);
      waiter.CloseSetupSocket(listening);
      return -1;
    }
    const int connected = event.socket;
    // Replaces whatever host the identity claims with one derived from the socket's peer address,
    // before the policy sees it.
    event.identity.SetHostName(knHostNameOf(event.peer).c_str());
    if (policy == nullptr || !policy->OkayToAcceptConnection(event.identity)) {
      knConnectionPrint("knAcceptConnection:  KNAccessPolicy denied the connection!\n");
      knConnectionPrint("%s:  refused the identity [%s] from [%s] (%s)\n", kWho,
                        event.identity.GetNodeName(), event.identity.GetHostName(),
                        knAddressText(event.peer).c_str());
      knSocketClose(connected);
      continue;
    }
    // The new socket is registered with the waiter before the listener is closed, so one of the
    // two is registered throughout the change.
    if (!waiter.WatchSetupSocket(connected, true)) {
      knSocketClose(connected);
      waiter.CloseSetupSocket(listening);
      return -1;
    }
    waiter.CloseSetupSocket(listening);
    knSockIO stream(connected);
    KNNodeSpec reply;
    // Sent only once the policy has agreed. A failure ends the wait, as the listener is already
    // closed.
    if (SendFlatObject(&stream, &reply, knFlatObjectSizeLimit) != B_OK) {
      waiter.CloseSetupSocket(connected);
      return -1;
    }
    // Ends the registration without closing: from here the caller owns the socket.
    waiter.UnwatchSetupSocket(connected);
    return connected;
  }
}
