#include "KNSessionAcceptor.h"

#include <Autolock.h>
#include <KNAccessPolicy.h>
#include <arpa/inet.h>
#include <knFlatObject.h>
#include <knNodeMessageStream.h>
#include <knSockIO.h>
#include <knSocket.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "knConnectSocket.h"
#include "knConnectionLog.h"
#include "knPendingIdentities.h"
#include "knSharedConnectionImp.h"

namespace {

// As long as the system allows: a burst of connections waits in the queue
// while the admission thread is busy or not scheduled, instead of its
// clients' SYNs being dropped and retried seconds later.
const int kListenBacklog = SOMAXCONN;

// Connections whose identities are being read at once: most of the
// descriptors the process may open, the rest left for sessions, files and
// node processes. One more closes the oldest that has sent nothing.
size_t AdmissionCapacity() {
  const size_t kFewest = 16;
  const size_t kMost = 16384;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kFewest;
  if (limit.rlim_cur == RLIM_INFINITY) return kMost;
  const size_t descriptors = size_t(limit.rlim_cur);
  const size_t kept = std::max(size_t(64), descriptors / 4);
  const size_t capacity = descriptors > kept ? descriptors - kept : 0;
  return std::min(std::max(capacity, kFewest), kMost);
}

}  // namespace

KNSessionAcceptor::KNSessionAcceptor(const BMessenger& target, KNAccessPolicy* policy,
                                     bool startNow)
    : BLocker("KNSessionAcceptor"),
      sessions(20),
      stopping(false),
      acceptThread(-1),
      listenSocket(-1),
      policy(policy),
      target(target) {
  if (startNow) Start();
}

KNSessionAcceptor::~KNSessionAcceptor() {
  {
    BAutolock lock(this);
    stopping = true;
    // Wakes the accept thread (closing alone would leave it waiting), which
    // then closes every connection whose identity it was still reading.
    knSocketShutdown(listenSocket, SHUT_RDWR);
  }
  status_t exitValue;
  if (acceptThread >= 0) wait_for_thread(acceptThread, &exitValue);
  knSocketClose(listenSocket);
  CloseAllSessions();
  delete policy;
}

bool KNSessionAcceptor::Start() {
  BAutolock lock(this);
  if (acceptThread >= 0) return true;
  const int listening = policy != nullptr ? knSocketOpen() : -1;
  if (listening < 0) return false;
  acceptSpec = policy->GetListeningLocation();
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16(acceptSpec.GetPortNumber()));
  bool listens = false;
  sockaddr_in bound;
  // A listening location that names a host listens on that address only.
  const char* host = acceptSpec.GetHostName();
  bool addressFound = true;
  if (host[0] != '\0') {
    addrinfo* found = nullptr;
    const addrinfo hints = {0, AF_INET, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
    addressFound = getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr;
    if (addressFound)
      address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    else
      knConnectionPrint("KNSessionAcceptor:  couldn't find the address [%s] to listen on\n", host);
    if (found != nullptr) freeaddrinfo(found);
  }
  // An address that cannot be found is not replaced by every address.
  if (!addressFound) {
  } else if (knSharedConnectionImp::HackBind(listening, reinterpret_cast<sockaddr*>(&address),
                                             sizeof(address)) != 0) {
    knConnectionPrint("KNSessionAcceptor:  bind() failed (couldn't bind to port %li)\n",
                      long(acceptSpec.GetPortNumber()));
  } else if (knSocketListen(listening, kListenBacklog) != 0) {
    knConnectionPrint("KNSessionAcceptor: listen() failed!\n");
  } else if (knSocketLocalAddress(listening, &bound)) {
    listens = true;
  }
  thread_id thread = -1;
  if (listens) {
    acceptSpec.SetHostName(knLocalHostName().c_str());
    acceptSpec.SetPortNumber(ntohs(bound.sin_port));
    listenSocket = listening;
    thread = spawn_thread(acceptLoopStub, "KNSessionAcceptor accept thread",
                          policy->GetDefaultThreadPriority(), this);
    if (thread < 0) {
      knConnectionPrint("KNSessinAcceptor: spawn_thread() failed!\n");
    } else if (resume_thread(thread) != B_OK) {
      kill_thread(thread);
      thread = -1;
    }
  }
  if (thread < 0) {
    knSocketClose(listening);
    listenSocket = -1;
    return false;
  }
  acceptThread = thread;
  return true;
}

void KNSessionAcceptor::SetTLSCredentials(std::shared_ptr<const knTLSCredentials> credentials) {
  BAutolock lock(this);
  tlsCredentials = std::move(credentials);
}

KNNodeSpec KNSessionAcceptor::GetAcceptSpec() const {
  BAutolock lock(const_cast<KNSessionAcceptor*>(this));
  return acceptSpec;
}

KNDirectConnection* KNSessionAcceptor::GetConnectionByID(int32 id, int32* index) {
  for (int32 i = 0; i < sessions.CountItems(); i++) {
    KNDirectConnection* session = static_cast<KNDirectConnection*>(sessions.ItemAt(i));
    if (session->GetId() == id) {
      if (index != nullptr) *index = i;
      return session;
    }
  }
  return nullptr;
}

status_t KNSessionAcceptor::CloseSession(int32 id) {
  BAutolock lock(this);
  int32 index;
  KNDirectConnection* session = GetConnectionByID(id, &index);
  if (session == nullptr) return B_ERROR;
  sessions.RemoveItem(index);
  delete session;
  return B_OK;
}

void KNSessionAcceptor::CloseAllSessions() {
  BAutolock lock(this);
  for (int32 i = 0; i < sessions.CountItems(); i++)
    delete static_cast<KNDirectConnection*>(sessions.ItemAt(i));
  sessions.MakeEmpty();
}

KNDirectConnection* KNSessionAcceptor::DetachSession(int32 id) {
  BAutolock lock(this);
  int32 index;
  KNDirectConnection* session = GetConnectionByID(id, &index);
  if (session != nullptr) sessions.RemoveItem(index);
  return session;
}

void KNSessionAcceptor::DetachAllSessions(BList& out) {
  BAutolock lock(this);
  out.AddList(&sessions);
  sessions.MakeEmpty();
}

status_t KNSessionAcceptor::SendMessageToSession(int32 id, const BMessage& message) {
  BAutolock lock(this);
  KNDirectConnection* session = GetConnectionByID(id, nullptr);
  BMessage copy(message);
  return session != nullptr
             ? session->GetMessenger().SendMessage(&copy, nullptr, B_INFINITE_TIMEOUT)
             : B_ERROR;
}

status_t KNSessionAcceptor::SendMessageToAllSessions(const BMessage& message) {
  BAutolock lock(this);
  status_t result = B_OK;
  BMessage copy(message);
  for (int32 i = 0; i < sessions.CountItems(); i++) {
    const status_t status = static_cast<KNDirectConnection*>(sessions.ItemAt(i))
                                ->GetMessenger()
                                .SendMessage(&copy, nullptr, B_INFINITE_TIMEOUT);
    if (status != B_OK) result = status;
  }
  return result;
}

bool KNSessionAcceptor::isStopping() {
  BAutolock lock(this);
  return stopping;
}

status_t KNSessionAcceptor::acceptLoopStub(void* acceptor) {
  static_cast<KNSessionAcceptor*>(acceptor)->acceptLoop();
  return B_OK;
}

void KNSessionAcceptor::acceptLoop() {
  std::shared_ptr<const knTLSCredentials> credentials;
  {
    BAutolock lock(this);
    credentials = tlsCredentials;
  }
  knPendingIdentities pending(listenSocket, AdmissionCapacity(), knIdentityTimeLimit,
                              credentials.get());
  for (;;) {
    knPendingIdentities::Event event = pending.Next(B_INFINITE_TIMEOUT);
    if (isStopping() || event.kind == knPendingIdentities::Event::kStopped) {
      knSocketClose(event.socket);
      return;
    }
    if (event.kind == knPendingIdentities::Event::kIdentity) {
      admit(event.socket, event.peer, event.identity);
      continue;
    }
    if (event.kind == knPendingIdentities::Event::kUnreadable) {
      knConnectionPrint("KNSessionAcceptor:  RecvFlatObject() failed!\n");
      knConnectionPrint("KNSessionAcceptor:  no identity came from %s%s%s\n",
                        knAddressText(event.peer).c_str(), event.why.empty() ? "" : ": ",
                        event.why.c_str());
    } else if (event.kind == knPendingIdentities::Event::kRefusedTLS)
      knConnectionPrint("KNSessionAcceptor:  TLS with %s failed: %s\n",
                        knAddressText(event.peer).c_str(), event.why.c_str());
    else if (event.kind == knPendingIdentities::Event::kEvicted)
      knConnectionPrint(
          "KNSessionAcceptor:  Too many connections being admitted, closed the oldest that sent "
          "nothing.\n");
    knSocketClose(event.socket);
  }
}

void KNSessionAcceptor::admit(int connected, const sockaddr_in& peer, KNNodeSpec& identity) {
  // The address comes from accept; one that is not IPv4 names no peer.
  if (peer.sin_family != AF_INET) {
    knConnectionPrint("KNSessionAcceptor:  Couldn't get peer name for new session, aborting.\n");
    knSocketClose(connected);
    return;
  }
  identity.SetHostName(knHostNameOf(peer).c_str());
  if (!policy->OkayToAcceptConnection(identity)) {
    knConnectionPrint(
        "KNSessionAcceptor:  KNAcceptPolicy::OkayToAcceptConnection() denied the connection.\n");
    knConnectionPrint("KNSessionAcceptor:  refused the identity [%s] from [%s] (%s)\n",
                      identity.GetNodeName(), identity.GetHostName(), knAddressText(peer).c_str());
    knSocketClose(connected);
    return;
  }

  // How much this process queues for the peer is this policy's to say, not
  // the peer's: the session reads the bound from its spec message.
  identity.GetSpecMessage().RemoveName(KN_NAME_SENDQUEUELIMIT);
  identity.GetSpecMessage().AddInt32(KN_NAME_SENDQUEUELIMIT, policy->GetDefaultSendQueueLimit());

  // From here the socket is the session's.
  KNDirectConnection* session = new KNDirectConnection(
      target, connected, identity, false, -1, GetNextConnectionID(),
      policy->GetDefaultThreadPriority(), policy->GetDefaultTransmissionEncoding());
  bool kept = false;
  {
    BAutolock lock(this);
    // Refused while the acceptor is being destroyed: its destructor waits for
    // this thread, perhaps on the very looper the hook would post to.
    if (!stopping) kept = keep(session, connected);
  }
  if (!kept) delete session;
}

bool KNSessionAcceptor::keep(KNDirectConnection* session, int connected) {
  // The policy sees the session before its peer is answered: whatever the
  // hook sets in motion (a notice to a node) comes before anything the peer
  // does once it is answered.
  sessions.AddItem(session);
  const bool accepted = policy->OnSessionAccepted(*session);
  KNNodeSpec reply;
  knSockIO stream(connected);
  bool kept = false;
  if (SendFlatObject(&stream, &reply, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint(
        "KNSessionAcceptor:  KNAcceptPolicy::OnSessionAccepted() denied the connection.\n");
  } else if (!accepted) {
    knConnectionPrint(
        "KNSessionAcceptor:  KNAccessPolicy::OnSessionAccepted() rejected connection, or there was an error spawning the connection threads!  KNDirectConnection aborted.\n");
  } else {
    kept = session->Start();
    if (!kept) knConnectionPrint("KNSessionAcceptor:  Couldn't start new connection!\n");
  }
  if (!kept) sessions.RemoveItem(session);
  return kept;
}
