#include "KNSessionAcceptor.h"

#include <KNAccessPolicy.h>
#include <arpa/inet.h>
#include <knFlatObject.h>
#include <knNodeMessageStream.h>
#include <knSockIO.h>
#include <knSocket.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "knConnectSocket.h"
#include "knConnectionLog.h"
#include "knSharedConnectionImp.h"

namespace {

const int kListenBacklog = 50;

// A peer has this long to send its identity; then its connection is closed.
const bigtime_t kIdentityLimit = 10000000;

// The accept thread looks at the admissions at least this often (seconds).
const int kTendInterval = 1;

// Connections whose identities are being read at one time; more are refused.
const size_t kMaxAdmissions = 64;

// When the process runs out of descriptors or memory, accept() fails until
// some are freed; the accept thread waits this long before it tries again.
const bigtime_t kOutOfResourcesPause = 100000;

struct AdmissionStart {
  KNSessionAcceptor* acceptor;
  int socket;
};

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
  Lock();
  stopping = true;
  // Wakes the accept thread (closing alone would leave it in accept()) and
  // every admission still reading.
  knSocketShutdown(listenSocket, SHUT_RDWR);
  for (const Admission& admission : admissions) knSocketShutdown(admission.socket, SHUT_RDWR);
  Unlock();
  status_t exitValue;
  if (acceptThread >= 0) wait_for_thread(acceptThread, &exitValue);
  Lock();
  std::vector<thread_id> running;
  for (const Admission& admission : admissions) running.push_back(admission.thread);
  admissions.clear();
  Unlock();
  for (thread_id thread : running) wait_for_thread(thread, &exitValue);
  knSocketClose(listenSocket);
  CloseAllSessions();
  delete policy;
}

bool KNSessionAcceptor::Start() {
  Lock();
  if (acceptThread >= 0) {
    Unlock();
    return true;
  }
  const int listening = policy != nullptr ? knSocketOpen() : -1;
  if (listening < 0) {
    Unlock();
    return false;
  }
  acceptSpec = policy->GetListeningLocation();
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16(acceptSpec.GetPortNumber()));
  bool listens = false;
  sockaddr_in bound;
  if (knSharedConnectionImp::HackBind(listening, reinterpret_cast<sockaddr*>(&address),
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
    Unlock();
    return false;
  }
  acceptThread = thread;
  Unlock();
  return true;
}

KNNodeSpec KNSessionAcceptor::GetAcceptSpec() const {
  KNSessionAcceptor* self = const_cast<KNSessionAcceptor*>(this);
  self->Lock();
  KNNodeSpec spec = acceptSpec;
  self->Unlock();
  return spec;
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
  Lock();
  int32 index;
  KNDirectConnection* session = GetConnectionByID(id, &index);
  const bool found = session != nullptr;
  if (found) {
    sessions.RemoveItem(index);
    delete session;
  }
  Unlock();
  return found ? B_OK : B_ERROR;
}

void KNSessionAcceptor::CloseAllSessions() {
  Lock();
  for (int32 i = 0; i < sessions.CountItems(); i++)
    delete static_cast<KNDirectConnection*>(sessions.ItemAt(i));
  sessions.MakeEmpty();
  Unlock();
}

KNDirectConnection* KNSessionAcceptor::DetachSession(int32 id) {
  Lock();
  int32 index;
  KNDirectConnection* session = GetConnectionByID(id, &index);
  if (session != nullptr) sessions.RemoveItem(index);
  Unlock();
  return session;
}

void KNSessionAcceptor::DetachAllSessions(BList& out) {
  Lock();
  out.AddList(&sessions);
  sessions.MakeEmpty();
  Unlock();
}

status_t KNSessionAcceptor::SendMessageToSession(int32 id, const BMessage& message) {
  Lock();
  KNDirectConnection* session = GetConnectionByID(id, nullptr);
  BMessage copy(message);
  const status_t status =
      session != nullptr ? session->GetMessenger().SendMessage(&copy, nullptr, B_INFINITE_TIMEOUT)
                         : B_ERROR;
  Unlock();
  return status;
}

status_t KNSessionAcceptor::SendMessageToAllSessions(const BMessage& message) {
  Lock();
  status_t result = B_OK;
  BMessage copy(message);
  for (int32 i = 0; i < sessions.CountItems(); i++) {
    const status_t status = static_cast<KNDirectConnection*>(sessions.ItemAt(i))
                                ->GetMessenger()
                                .SendMessage(&copy, nullptr, B_INFINITE_TIMEOUT);
    if (status != B_OK) result = status;
  }
  Unlock();
  return result;
}

status_t KNSessionAcceptor::acceptLoopStub(void* acceptor) {
  static_cast<KNSessionAcceptor*>(acceptor)->acceptLoop();
  return B_OK;
}

void KNSessionAcceptor::acceptLoop() {
  for (;;) {
    const int ready = knSocketWaitReadable(listenSocket, kTendInterval);
    Lock();
    const bool stop = stopping;
    const std::vector<thread_id> finished = stop ? std::vector<thread_id>() : tendAdmissions();
    Unlock();
    status_t exitValue;
    for (thread_id thread : finished) wait_for_thread(thread, &exitValue);
    if (stop) return;
    if (ready == 0) continue;
    const int connected = knSocketAccept(listenSocket, nullptr);
    if (connected >= 0) {
      startAdmission(connected);
      continue;
    }
    const int error = errno;
    if (error == ECONNABORTED || error == EPROTO) continue;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    snooze(kOutOfResourcesPause);
  }
}

std::vector<thread_id> KNSessionAcceptor::tendAdmissions() {
  const bigtime_t now = system_time();
  std::vector<thread_id> finished;
  for (auto admission = admissions.begin(); admission != admissions.end();) {
    if (admission->done) {
      finished.push_back(admission->thread);
      admission = admissions.erase(admission);
      continue;
    }
    if (now > admission->deadline) knSocketShutdown(admission->socket, SHUT_RDWR);
    ++admission;
  }
  return finished;
}

void KNSessionAcceptor::startAdmission(int connected) {
  Lock();
  const bool room = !stopping && admissions.size() < kMaxAdmissions;
  if (room) admissions.push_back({-1, connected, system_time() + kIdentityLimit, false});
  Unlock();
  if (!room) {
    knConnectionPrint("KNSessionAcceptor:  Too many connections being admitted, refusing one.\n");
    knSocketClose(connected);
    return;
  }
  AdmissionStart* start = new AdmissionStart{this, connected};
  const thread_id thread = spawn_thread(admitStub, "KNSessionAcceptor admission",
                                        policy->GetDefaultThreadPriority(), start);
  if (thread >= 0) {
    Lock();
    for (Admission& admission : admissions) {
      if (admission.socket == connected) admission.thread = thread;
    }
    Unlock();
    if (resume_thread(thread) == B_OK) return;
    kill_thread(thread);
  }
  knConnectionPrint("KNSessionAcceptor:  Couldn't start an admission thread, refusing a connection.\n");
  delete start;
  Lock();
  for (auto admission = admissions.begin(); admission != admissions.end(); ++admission) {
    if (admission->socket == connected) {
      admissions.erase(admission);
      break;
    }
  }
  Unlock();
  knSocketClose(connected);
}

status_t KNSessionAcceptor::admitStub(void* argument) {
  const AdmissionStart start = *static_cast<AdmissionStart*>(argument);
  delete static_cast<AdmissionStart*>(argument);
  start.acceptor->admit(start.socket);
  start.acceptor->finishAdmission(find_thread(nullptr));
  return B_OK;
}

void KNSessionAcceptor::releaseAdmission(int connected) {
  Lock();
  for (Admission& admission : admissions) {
    if (admission.socket == connected) admission.socket = -1;
  }
  Unlock();
}

void KNSessionAcceptor::finishAdmission(thread_id thread) {
  Lock();
  for (Admission& admission : admissions) {
    if (admission.thread == thread) admission.done = true;
  }
  Unlock();
}

void KNSessionAcceptor::admit(int connected) {
  auto refuse = [&](const char* line) {
    knConnectionPrint("%s", line);
    releaseAdmission(connected);
    knSocketClose(connected);
  };
  sockaddr_in peer;
  if (!knSocketPeerAddress(connected, &peer))
    return refuse("KNSessionAcceptor:  Couldn't get peer name for new session, aborting.\n");
  const std::string peerName = knHostNameOf(peer);
  knSockIO stream(connected);
  KNNodeSpec identity;
  if (RecvFlatObject(&stream, &identity, knFlatObjectSizeLimit) != B_OK)
    return refuse("KNSessionAcceptor:  RecvFlatObject() failed!\n");
  identity.SetHostName(peerName.c_str());
  if (!policy->OkayToAcceptConnection(identity)) {
    knConnectionPrint(
        "KNSessionAcceptor:  KNAcceptPolicy::OkayToAcceptConnection() denied the connection.\n");
    return refuse(("KNSessionAcceptor:  refused the identity [" + std::string(identity.GetNodeName()) +
                   "] from [" + peerName + "] (" + knAddressText(peer) + ")\n")
                      .c_str());
  }

  // From here the socket is the session's.
  KNDirectConnection* session = new KNDirectConnection(
      target, connected, identity, false, -1, GetNextConnectionID(),
      policy->GetDefaultThreadPriority(), policy->GetDefaultTransmissionEncoding());
  KNNodeSpec reply;
  if (SendFlatObject(&stream, &reply, knFlatObjectSizeLimit) != B_OK) {
    knConnectionPrint(
        "KNSessionAcceptor:  KNAcceptPolicy::OnSessionAccepted() denied the connection.\n");
    releaseAdmission(connected);
    delete session;
    return;
  }
  Lock();
  releaseAdmission(connected);
  sessions.AddItem(session);
  bool kept = false;
  if (policy->OnSessionAccepted(*session)) {
    kept = session->Start();
    if (!kept) knConnectionPrint("KNSessionAcceptor:  Couldn't start new connection!\n");
  } else {
    knConnectionPrint(
        "KNSessionAcceptor:  KNAccessPolicy::OnSessionAccepted() rejected connection, or there was an error spawning the connection threads!  KNDirectConnection aborted.\n");
  }
  if (!kept) sessions.RemoveItem(session);
  Unlock();
  if (!kept) delete session;
}
