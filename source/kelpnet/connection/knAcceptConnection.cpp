#include "knAcceptConnection.h"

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

void closeBoth(knSharedConnectionImp& waiter, int connected, int listening) {
  if (connected >= 0) waiter.CloseSetupSocket(connected);
  waiter.CloseSetupSocket(listening);
}

}  // namespace

knAcceptConnection::knAcceptConnection(KNAccessPolicy* policy) : listenSocket(-1), policy(policy) {}

knAcceptConnection::~knAcceptConnection() {
  knSocketClose(listenSocket);
  delete policy;
}

bool knAcceptConnection::StartThreads(int32 threadPriority, int32 transmissionEncoding) {
  Lock();
  const bool bound = listenSocket >= 0 || acceptorSpec.GetPortNumber() != 0;
  Unlock();
  if (bound || policy == nullptr) return false;
  KNNodeSpec spec = policy->GetListeningLocation();
  const int listening = BindPort(spec);
  if (listening < 0) return false;
  Lock();
  acceptorSpec = spec;
  listenSocket = listening;
  Unlock();
  return knSharedConnectionImp::StartThreads(threadPriority, transmissionEncoding);
}

int knAcceptConnection::SetupConnection() {
  Lock();
  const int listening = listenSocket;
  listenSocket = -1;
  Unlock();
  return SetupConnection(*this, listening, policy);
}

KNNodeSpec knAcceptConnection::GetAcceptorSpec() const {
  knAcceptConnection* self = const_cast<knAcceptConnection*>(this);
  self->Lock();
  KNNodeSpec spec = acceptorSpec;
  self->Unlock();
  return spec;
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
                                        KNAccessPolicy* policy) {
  if (listening < 0) return -1;
  if (!waiter.WatchSetupSocket(listening, true)) {
    knSocketClose(listening);
    return -1;
  }
  sockaddr_in peer;
  const int connected = knSocketAccept(listening, &peer);
  if (connected < 0) {
    const int error = errno;
    knConnectionPrint("knAcceptConnection:  accept() failed!\n");
    waiter.Explain(kWho, "no connection came: %s", std::strerror(error));
    waiter.CloseSetupSocket(listening);
    return -1;
  }
  if (!waiter.WatchSetupSocket(connected, true)) {
    knSocketClose(connected);
    waiter.CloseSetupSocket(listening);
    return -1;
  }
  knSockIO stream(connected);
  KNNodeSpec identity;
  if (RecvFlatObject(&stream, &identity, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint("knAcceptConnection:  RecvFlatObject failed!\n");
    waiter.Explain(kWho, "no identity came from %s", knAddressText(peer).c_str());
    closeBoth(waiter, connected, listening);
    return -1;
  }
  identity.SetHostName(knHostNameOf(peer).c_str());
  if (policy == nullptr || !policy->OkayToAcceptConnection(identity)) {
    knConnectionPrint("knAcceptConnection:  KNAccessPolicy denied the connection!\n");
    waiter.Explain(kWho, "refused the identity [%s] from [%s] (%s)", identity.GetNodeName(),
                   identity.GetHostName(), knAddressText(peer).c_str());
    closeBoth(waiter, connected, listening);
    return -1;
  }
  waiter.CloseSetupSocket(listening);
  KNNodeSpec reply;
  if (SendFlatObject(&stream, &reply, knFlatObjectSizeLimit) != B_OK) {
    waiter.CloseSetupSocket(connected);
    return -1;
  }
  waiter.UnwatchSetupSocket(connected);
  return connected;
}
