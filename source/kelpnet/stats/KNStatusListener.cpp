/*
 * Answers status requests that come in over TCP sessions with what the nodes of a running tree
 * report. KNStartStatusListener checks address, root and password file before it starts anything,
 * then joins a looper to a session acceptor. The looper turns a session's request into a query to
 * the root, collects the replies under the query's id and sends one message back when the tree
 * reports completion, or what has come so far when a pulse finds the query overdue. The queries
 * are touched on the looper's thread and so need no lock.
 */
#include "KNStatusListener.h"

#include <KNDefaultAccessPolicy.h>
#include <KNSessionAcceptor.h>
#include <KelpnetDefs.h>
#include <OS.h>
#include <knMutex.h>
#include <knNodeMessageStream.h>
#include <knServerStartup.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

const char kWho[] = "KNStatusListener";
// Names the query in the reply templates and the completion it carries.
const char kQueryField[] = "knStatusQuery";
// Looks for queries that waited too long.
const uint32 kPulse = B_MAKE_TYPE_CODE('k', 'n', 'S', 'p');
// How long a query waits for the tree's completion before the listener
// answers with what came.
const bigtime_t kQueryPatience = 5000000;
// With a patience of 5000000 microseconds, an unfinished query is answered about 5 to 5.25 seconds
// after it was sent.
const bigtime_t kPulseInterval = 250000;
// Without "knTo" a request reaches every node down to this depth.
const int kWholeTreeDepth = 16;

// "ADDR:PORT" or "PORT"; false when it does not parse.
bool ParseAddress(const char* text, std::string* host, int32* port) {
  if (text == nullptr || *text == '\0') return false;
  const char* colon = std::strrchr(text, ':');
  const char* digits = colon != nullptr ? colon + 1 : text;
  *host = colon != nullptr ? std::string(text, size_t(colon - text)) : "127.0.0.1";
  if (host->empty()) *host = "127.0.0.1";
  char* end = nullptr;
  const long value = std::strtol(digits, &end, 10);
  // strtol() reads an empty text as 0 and stops at a stray character, hence the tests of *digits
  // and *end: "host:" and "80x" are refused.
  if (*digits == '\0' || end == nullptr || *end != '\0' || value < 0 || value > 65535) return false;
  *port = int32(value);
  return true;
}

}  // namespace

// The listener's looper: the target of every session and, through the root,
// of every reply to the queries it sent. Its state is its thread's.
class knStatusLooper : public BLooper {
 public:
  explicit knStatusLooper(const BMessenger& root) : BLooper("KNStatusListener"), root(root) {}

  // Must come before the acceptor starts: Answer and SessionClosed use the pointer unchecked.
  void SetAcceptor(KNSessionAcceptor* sessions) { acceptor = sessions; }

  void MessageReceived(BMessage* message) override {
    int32 id;
    switch (message->what) {
      case KN_INTERNAL_GETSTATS:
        if (message->FindInt32(KN_NAME_CID, &id) == B_OK) StartQuery(*message, id);
        break;
      case KN_CODE_CONNECTIONCLOSED:
        if (message->FindInt32(KN_NAME_CID, &id) == B_OK) SessionClosed(id);
        break;
      case KN_CODE_STATUS_REPLY:
        // Replies to a query already answered or dropped are ignored. The count() test also keeps
        // queries[id] from creating an empty entry.
        if (message->FindInt32(kQueryField, &id) == B_OK && queries.count(id) != 0) {
          message->RemoveName(kQueryField);
          message->RemoveName(KN_NAME_CID);
          queries[id].replies.push_back(*message);
        }
        break;
      case KN_CODE_STATUS_DONE:
        if (message->FindInt32(kQueryField, &id) == B_OK) Answer(id, true);
        break;
      case kPulse:
        AnswerOverdue();
        break;
      default:
        // Anything else a session sends is not for the listener.
        break;
    }
  }

 private:
  struct Query {
    int32 session;
    bigtime_t deadline;
    std::vector<BMessage> replies;
  };

  void StartQuery(const BMessage& request, int32 session) {
    const int32 id = nextQuery++;
    BMessage query(KN_INTERNAL_GETSTATS);
    const char* path;
    for (int32 i = 0; request.FindString(KN_NAME_TO, i, &path) == B_OK; i++)
      query.AddString(KN_NAME_TO, path);
    if (!query.HasString(KN_NAME_TO)) {
      std::string path = "/";
      query.AddString(KN_NAME_TO, path.c_str());
      for (int depth = 1; depth <= kWholeTreeDepth; depth++) {
        path += depth == 1 ? "*" : "/*";
        query.AddString(KN_NAME_TO, path.c_str());
      }
    }
    // Templates for what the tree sends back: `reply` for a node's success, `done` for the
    // completion. Both carry the id, by which MessageReceived finds the query again.
    BMessage reply(KN_CODE_STATUS_REPLY);
    reply.AddString(KN_NAME_TO, "/..");
    reply.AddInt32(kQueryField, id);
    query.AddMessage(KN_NAME_ONSUCCESS, &reply);
    BMessage done(KN_CODE_STATUS_DONE);
    done.AddString(KN_NAME_TO, "/..");
    done.AddInt32(kQueryField, id);
    query.AddMessage(KN_NAME_WHENDONE, &done);
    // Recorded before sending, as Answer must find the entry when the send fails; the session then
    // gets an empty answer marked incomplete at once.
    queries[id] = Query{session, system_time() + kQueryPatience, {}};
    if (root.SendMessage(&query) != B_OK) Answer(id, false);
  }

  void Answer(int32 id, bool complete) {
    // Completion and the deadline may both come for one id. Whichever is first erases the entry,
    // and the other returns here.
    auto found = queries.find(id);
    if (found == queries.end()) return;
    BMessage answer(KN_INTERNAL_GETSTATS);
    for (const BMessage& reply : found->second.replies)
      answer.AddMessage(KN_NAME_STATS_NODES, &reply);
    answer.AddBool(KN_NAME_STATS_COMPLETE, complete);
    acceptor->SendMessageToSession(found->second.session, answer);
    queries.erase(found);
  }

  void AnswerOverdue() {
    const bigtime_t now = system_time();
    // Answer erases from `queries`, so the ids are collected first instead of answering within the
    // loop over the map.
    std::vector<int32> overdue;
    for (const auto& entry : queries)
      if (entry.second.deadline <= now) overdue.push_back(entry.first);
    for (int32 id : overdue) Answer(id, false);
  }

  void SessionClosed(int32 session) {
    // The session's queries are dropped so that no answer is later sent to it; replies still on
    // their way then match no id.
    for (auto it = queries.begin(); it != queries.end();)
      it = it->second.session == session ? queries.erase(it) : std::next(it);
    acceptor->CloseSession(session);
  }

  const BMessenger root;
  KNSessionAcceptor* acceptor = nullptr;  // the listener's; outlives this looper's run
  std::map<int32, Query> queries;
  int32 nextQuery = 0;
};

// Posts the pulse to the looper until told to stop.
class knStatusPulse {
 public:
  explicit knStatusPulse(const BMessenger& looper)
      : thread([this, looper] {
          knMutexLock lock(mutex);
          while (!stopping) {
            // The mutex is released during the wait. A wake without cause only sends a pulse
            // early; one from the destructor finds `stopping` set and sends none.
            wake.wait_for(mutex, std::chrono::microseconds(kPulseInterval));
            if (!stopping) looper.SendMessage(kPulse);
          }
        }) {}
  ~knStatusPulse() {
    {
      // Set under the mutex, so that it cannot fall between the thread's test and its wait, where
      // notify_all() would be missed for a whole interval.
      knMutexLock lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

 private:
  knMutex mutex;
  std::condition_variable_any wake;
  bool stopping KN_GUARDED_BY(mutex) = false;
  std::thread thread;  // last: starts once the rest is ready
};

KNStatusListener::KNStatusListener() : looper(nullptr) {}

KNStatusListener::~KNStatusListener() {
  // Joins the pulse thread while the looper it posts to still exists.
  pulse.reset();
  // The looper ends first: it uses the acceptor, whose sessions then post
  // to a looper that has gone, which is harmless.
  if (looper->Lock()) looper->QuitAndWait();
  acceptor.reset();
}

const std::string& KNStatusListener::GetAddress() const { return address; }

KNStatusListener* KNStartStatusListener(BLooper* root, const char* address,
                                        const char* passwordFile) {
  std::string host;
  int32 port;
  if (!ParseAddress(address, &host, &port)) {
    std::printf("%s:  no status listener: [%s] is no ADDR:PORT.\n", kWho,
                address != nullptr ? address : "");
    return nullptr;
  }
  auto* stream = dynamic_cast<knMessageStream*>(root);
  if (stream == nullptr) {
    std::printf("%s:  no status listener: that is no root node.\n", kWho);
    return nullptr;
  }
  std::string password;
  std::string why;
  if (passwordFile == nullptr || *passwordFile == '\0') {
    std::printf("%s:  no status listener: it needs a password file.\n", kWho);
    return nullptr;
  }
  if (!KNReadPasswordFile(passwordFile, &password, &why)) {
    std::printf("%s:  no status listener: password file [%s] %s.\n", kWho, passwordFile,
                why.c_str());
    return nullptr;
  }
  BMessage settings;
  settings.AddString("port", std::to_string(port).c_str());
  settings.AddString("bind", host.c_str());
  settings.AddString("password", password.c_str());
  settings.AddString("debug", "0");
  explicit_bzero(password.data(), password.size());

  std::unique_ptr<KNStatusListener> listener(new KNStatusListener);
  listener->looper = new knStatusLooper(BMessenger(root));
  if (listener->looper->Run() < 0) {
    delete listener->looper;
    std::printf("%s:  no status listener: its thread could not start.\n", kWho);
    return nullptr;
  }
  const BMessenger target(listener->looper);
  listener->acceptor.reset(
      new KNSessionAcceptor(target, new KNDefaultAccessPolicy(&settings), false));
  listener->looper->SetAcceptor(listener->acceptor.get());
  // Failing here destroys `listener`, whose destructor ends the looper and the acceptor; the pulse
  // has not been made yet.
  if (!listener->acceptor->Start()) {
    std::printf("%s:  no status listener: nothing could be bound at %s.\n", kWho, address);
    return nullptr;
  }
  // The port comes from the acceptor, since the one requested may have been 0.
  listener->address =
      host + ":" + std::to_string(listener->acceptor->GetAcceptSpec().GetPortNumber());
  listener->pulse.reset(new knStatusPulse(target));
  stream->SetStatusTarget(target);
  return listener.release();
}

bool KNReadPasswordFile(const char* path, std::string* password, std::string* whyNot) {
  // Shares the server's reader, so that both kinds of password file obey the same rules.
  return knReadPasswordFile(path, password, whyNot);
}

KNStatusListener* KNStartStatusListenerFromEnvironment(BLooper* root) {
  const char* address = std::getenv(KN_STATUS_ENVIRONMENT);
  if (address == nullptr || *address == '\0') return nullptr;
  const char* passwordFile = std::getenv(KN_STATUS_PASSWORD_ENVIRONMENT);
  if (passwordFile == nullptr || *passwordFile == '\0') {
    std::printf("%s:  no status listener: %s is set but %s is not.\n", kWho, KN_STATUS_ENVIRONMENT,
                KN_STATUS_PASSWORD_ENVIRONMENT);
    return nullptr;
  }
  return KNStartStatusListener(root, address, passwordFile);
}
