#include "knStraightConnection.h"

#include <arpa/inet.h>
#include <knFlatObject.h>
#include <knSockIO.h>

#include <cstring>

#include "knConnectSocket.h"
#include "knConnectionLog.h"

knStraightConnection::knStraightConnection() {}

knStraightConnection::~knStraightConnection() {}

void knStraightConnection::CustomizeIDSpec(KNNodeSpec&) {}

int knStraightConnection::SetupConnection() {
  const int connected = connectAndIdentify(false);
  if (connected >= 0) UnwatchSetupSocket(connected);
  return connected;
}

int knStraightConnection::connectAndIdentify(bool abandonOnStop) {
  const int connecting = knSocketOpen();
  if (connecting < 0) {
    knConnectionPrint("knStraightConnection:  socket() failed.\n");
    return -1;
  }
  if (!WatchSetupSocket(connecting, abandonOnStop)) {
    knSocketClose(connecting);
    return -1;
  }
  KNNodeSpec spec = GetNodeSpec();
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16(spec.GetPortNumber()));
  if (!knLookUpHost(spec.GetHostName(), &address.sin_addr)) {
    knConnectionPrint("knStraightConnection:  Error looking up hostname [%s]\n", spec.GetHostName());
    CloseSetupSocket(connecting);
    return -1;
  }
  if (knSocketConnect(connecting, address) != 0) {
    knConnectionPrint("knStraightConnection:  connect() failed!\n");
    CloseSetupSocket(connecting);
    return -1;
  }
  CustomizeIDSpec(spec);
  knSockIO stream(connecting);
  if (SendFlatObject(&stream, &spec, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint("knStraightConnection:  Error sending my KNNodeSpec ID.\n");
    CloseSetupSocket(connecting);
    return -1;
  }
  KNNodeSpec reply;
  if (RecvFlatObject(&stream, &reply, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint(
        "knStraightConnection:  Didn't get the reply KNNodeSpec! (Guess the server doesn't like me)\n");
    CloseSetupSocket(connecting);
    return -1;
  }
  return connecting;
}
