/*
 * Decides from the command line whether remote children go to a server named there or to one
 * started here, and keeps the address for the node specs built later. Start fills the fields after
 * its checks have passed, so a failed call leaves the host empty and may be repeated.
 */
#include "KNChildServer.h"

#include <Message.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* KNFindArgument(int argc, char** argv, const char* name) {
  const size_t length = std::strlen(name);
  // The '=' test keeps "port" from matching "portal=1". The result points into argv, and a later
  // match replaces an earlier one.
  const char* value = nullptr;
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
      value = argv[i] + length + 1;
  return value;
}

status_t KNChildServer::Start(int argc, char** argv) {
  if (!serverHost.empty()) return B_ERROR;
  const char* host = KNFindArgument(argc, argv, "host");
  if (host != nullptr && host[0] == '\0') {
    std::printf("KNChildServer:  ERROR, host= names no host!\n");
    return B_BAD_VALUE;
  }
  if (host == nullptr) {
    const status_t started = ownServer.Start();
    if (started != B_OK) return started;
    serverHost = "127.0.0.1";
    serverPort = ownServer.Port();
    serverPassword = ownServer.Password();
    hasPassword = true;
    return B_OK;
  }
  const char* port = KNFindArgument(argc, argv, "port");
  long number = 2958;
  if (port != nullptr) {
    char* end = nullptr;
    errno = 0;
    number = std::strtol(port, &end, 10);
    // "port=" leaves end at port, and "port=80x" stops at the x; both are refused.
    if (errno != 0 || end == port || *end != '\0' || number < 1 || number > 65535) {
      std::printf("KNChildServer:  ERROR, port=%s is no port number (1 to 65535)!\n", port);
      return B_BAD_VALUE;
    }
  }
  const char* password = KNFindArgument(argc, argv, "password");
  serverHost = host;
  serverPort = int(number);
  hasPassword = password != nullptr;
  serverPassword = hasPassword ? password : "";
  return B_OK;
}

KNNodeSpec KNChildServer::ChildSpec(const char* nodeName) const {
  BMessage login;
  // "password=" still adds the field, with an empty string; without that argument there is no
  // field at all.
  if (hasPassword) login.AddString("password", serverPassword.c_str());
  return KNNodeSpec(nodeName, serverHost.c_str(), serverPort, login);
}
