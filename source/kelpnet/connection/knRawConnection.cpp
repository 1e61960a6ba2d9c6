/*
 * Holds a connected socket until SetupConnection swaps it for -1, so the destructor cannot close a
 * taken one.
 */
#include "knRawConnection.h"

#include "knConnectSocket.h"

knRawConnection::knRawConnection(int socket) : rawSocket(socket) {}

knRawConnection::~knRawConnection() { knSocketClose(rawSocket); }

int knRawConnection::SetupConnection() {
  Lock();
  const int connected = rawSocket;
  rawSocket = -1;
  Unlock();
  return connected;
}
