// Feeds hostile bytes to what a connection reads once its TLS handshake is
// done: the identity exchange, through the TLS channel. Each input is one
// real loopback connection with a full handshake (credentials made once by
// the credentials script). The first input byte picks the side:
//   even: the peer sends the rest as its identity to an accepting side that
//         reads it as a session acceptor does (one thread, many connections)
//         and asks a password policy about it, then answers;
//   odd:  the accepting side sends the rest to a connecting side that reads
//         the reply record and then the server's notice, as a remote child's
//         set-up does.
#include <KNDefaultAccessPolicy.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <knConnectSocket.h>
#include <knFlatObject.h>
#include <knPendingIdentities.h>
#include <knSockIO.h>
#include <knSocket.h>
#include <knTLSChannel.h>
#include <knTLSCredentials.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::shared_ptr<const knTLSCredentials> server, client;
KNDefaultAccessPolicy* policy;

// A listening loopback socket at a port the system picks.
int Listen(uint16* port) {
  const int listening = knSocketOpen();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listening < 0 ||
      knSocketBind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      knSocketListen(listening, 4) != 0 || !knSocketLocalAddress(listening, &address))
    abort();
  *port = ntohs(address.sin_port);
  return listening;
}

int Dial(uint16 port) {
  const int connecting = knSocketOpen();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connecting < 0 || knSocketConnect(connecting, address) != 0) abort();
  return connecting;
}

void SendAll(int socket, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t sent = knSocketSend(socket, data + done, size - done);
    if (sent <= 0) return;
    done += size_t(sent);
  }
}

// The peer's identity, read as a listener reads every identity.
void ReadIdentity(const uint8_t* data, size_t size) {
  uint16 port;
  const int listening = Listen(&port);
  std::thread peer([port, data, size] {
    const int connecting = Dial(port);
    std::string why;
    if (knTLSConnect(connecting, *client, "127.0.0.1", system_time() + knTLSHandshakeTimeLimit,
                     &why)) {
      SendAll(connecting, data, size);
      knSocketShutdown(connecting, SHUT_WR);
      // Whatever answer comes is read, so that closing resets nothing.
      char sink[4096];
      while (knSocketRecv(connecting, sink, sizeof sink) > 0) {
      }
    }
    knSocketClose(connecting);
  });
  {
    knPendingIdentities pending(listening, 4, knIdentityTimeLimit, server.get());
    knPendingIdentities::Event event = pending.Next(B_INFINITE_TIMEOUT);
    if (event.kind == knPendingIdentities::Event::kIdentity &&
        policy->OkayToAcceptConnection(event.identity)) {
      knSockIO stream(event.socket);
      KNNodeSpec reply;
      SendFlatObject(&stream, &reply, knFlatObjectSizeLimit);
    }
    if (event.kind != knPendingIdentities::Event::kIdentity &&
        event.kind != knPendingIdentities::Event::kUnreadable)
      abort();  // the handshake itself must not fail, nor the wait end
    knSocketShutdown(event.socket, SHUT_RDWR);
    knSocketClose(event.socket);
  }
  peer.join();
  knSocketClose(listening);
}

// The accepting side's answer, read as a remote child's set-up reads it.
void ReadAnswer(const uint8_t* data, size_t size) {
  uint16 port;
  const int listening = Listen(&port);
  std::thread accepting([listening, data, size] {
    const int connected = knSocketAccept(listening, nullptr);
    std::string why;
    if (connected >= 0 &&
        knTLSAccept(connected, *server, system_time() + knTLSHandshakeTimeLimit, &why)) {
      SendAll(connected, data, size);
      knSocketShutdown(connected, SHUT_WR);
      char sink[4096];
      while (knSocketRecv(connected, sink, sizeof sink) > 0) {
      }
    }
    knSocketClose(connected);
  });
  const int connecting = Dial(port);
  std::string why;
  if (!knTLSConnect(connecting, *client, "127.0.0.1", system_time() + knTLSHandshakeTimeLimit,
                    &why))
    abort();
  knSockIO stream(connecting);
  KNNodeSpec reply;
  if (RecvFlatObject(&stream, &reply, knFlatObjectSizeLimit) == B_OK) {
    for (;;) {
      BMessage notice;
      if (notice.Unflatten(&stream) != B_OK) break;
    }
  }
  knSocketShutdown(connecting, SHUT_RDWR);
  knSocketClose(connecting);
  accepting.join();
  knSocketClose(listening);
}

std::shared_ptr<const knTLSCredentials> Load(const std::string& directory, const char* name) {
  std::string why;
  auto credentials = knTLSCredentials::Load((directory + "/" + name + ".pem").c_str(),
                                            (directory + "/" + name + ".key").c_str(),
                                            (directory + "/ca.pem").c_str(), &why);
  if (credentials == nullptr) {
    std::fprintf(stderr, "TLS credentials: %s\n", why.c_str());
    abort();
  }
  return credentials;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tls-identity-fuzzer-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  const std::string directory = pattern;
  const std::string command = std::string(KN_SOURCE_DIR "/scripts/make-credentials ") + directory +
                              " server=127.0.0.1 client=127.0.0.1 >/dev/null";
  if (std::system(command.c_str()) != 0) abort();
  server = Load(directory, "server");
  client = Load(directory, "client");
  // The keys are in memory now; nothing of them stays on disk.
  std::system(("rm -rf " + directory).c_str());
  policy = new KNDefaultAccessPolicy(0, 0, "bluefinch", B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  // Every refused input prints a line; keep the run quiet and fast.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0)
    ReadIdentity(data + 1, size - 1);
  else
    ReadAnswer(data + 1, size - 1);
  return 0;
}
