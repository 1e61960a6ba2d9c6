// Messages for a remote child whose connection has gone: those that never
// reached it are answered with their failure replies before their
// operations complete, those that did are never answered twice, and the
// parent says in one line how many there were and why.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;

constexpr uint32 kMarker = B_MAKE_TYPE_CODE('m', 'a', 'r', 'k');

std::string RegardingName(const BMessage& reply) {
  KNNodeSpec spec;
  if (reply.FindFlat(KN_NAME_REGARDING, &spec) != B_OK) return "<none>";
  return spec.GetNodeName();
}

int32 SeqOf(const BMessage& message) {
  int32 seq = -1;
  message.FindInt32(servertest::kSeq, &seq);
  return seq;
}

// What came back for each message of a burst.
struct Answers {
  std::map<int32, int> successes, failures, completions;
  // Failures that came after their message's completion.
  int failuresAfterCompletion = 0;
};

class UndeliveredTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Launch()) << server.Output(); }

  // Adds the remote children `specs` under `parent` ("" is the root) and
  // waits for their success replies.
  void AddRemote(const char* parent, const std::vector<KNNodeSpec>& specs, const char* from) {
    BMessage add = AddCommand(parent);
    for (const KNNodeSpec& spec : specs) add.AddFlat(KN_NAME_CHILDREN, &spec);
    tree.Send(add);
    ASSERT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, from), specs.size()).size(),
              specs.size());
  }

  // A ping toward `to` numbered `seq`, with `padding` bytes; it asks for a
  // success and a failure reply unless `quiet`, and always for completion.
  static BMessage Ping(const char* to, int32 seq, size_t padding, bool quiet) {
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, to);
    ping.AddInt32(servertest::kSeq, seq);
    if (padding > 0)
      ping.AddData("padding", B_RAW_TYPE, std::string(padding, 'p').data(),
                   static_cast<ssize_t>(padding));
    const struct {
      const char* field;
      uint32 what;
      bool always;
    } replies[] = {{KN_NAME_ONSUCCESS, kSuccess, false},
                   {KN_NAME_ONFAILURE, kFailure, false},
                   {KN_NAME_WHENDONE, kDone, true}};
    for (const auto& reply : replies) {
      if (quiet && !reply.always) continue;
      BMessage answer = ReplyTemplate(reply.what);
      answer.AddInt32(servertest::kSeq, seq);
      ping.AddMessage(reply.field, &answer);
    }
    return ping;
  }

  // Waits for `count` completions of the burst, then sorts what came.
  Answers Collect(size_t count) {
    EXPECT_EQ(tree.App().WaitFor(WithCode(kDone), count).size(), count);
    Answers answers;
    for (const BMessage& message : tree.App().Kept([](const BMessage& m) {
           return m.what == kSuccess || m.what == kFailure || m.what == kDone;
         })) {
      const int32 seq = SeqOf(message);
      if (seq < 0) continue;  // the answers to the commands that built the tree
      if (message.what == kSuccess) answers.successes[seq]++;
      if (message.what == kDone) answers.completions[seq]++;
      if (message.what == kFailure) {
        answers.failures[seq]++;
        if (answers.completions[seq] > 0) answers.failuresAfterCompletion++;
      }
    }
    return answers;
  }

  // The node process whose worker answers a ping toward `path`.
  pid_t ProcessOf(const char* path) {
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, path);
    ping.AddInt32(servertest::kSeq, -1);
    tree.Send(ping);
    const std::vector<BMessage> pongs = tree.App().WaitFor(WithCode(servertest::kPong), 1);
    int32 pid = -1;
    if (!pongs.empty()) pongs[0].FindInt32(servertest::kPid, &pid);
    return pid;
  }

  ServerProcess server;  // outlives the tree: its node processes end first
  TestTree tree;
};

// Whether every thread of `pid` has stopped.
bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return false;
  bool stopped = true;
  int count = 0;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const size_t close = line.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    stopped = stopped && (state == 'T' || state == 't');
    count++;
  }
  closedir(directory);
  return stopped && count > 0;
}

// The parent's line for a child that went: its numbers, and the cause.
struct GoneLine {
  bool found = false;
  int notDelivered = -1, answered = -1, dropped = -1;
  std::string cause;
};

GoneLine FindGoneLine(const std::string& output, const std::string& parentPath,
                      const std::string& child) {
  const std::regex line("\\[" + parentPath + "\\] Child \\[" + child +
                        "\\] \\(cid=[0-9]+\\) is gone \\((.+)\\): ([0-9]+) messages not "
                        "delivered, ([0-9]+) answered with failure replies, ([0-9]+) dropped\\.\n");
  std::smatch match;
  GoneLine found;
  if (!std::regex_search(output, match, line)) return found;
  found.found = true;
  found.cause = match[1];
  found.notDelivered = std::stoi(match[2]);
  found.answered = std::stoi(match[3]);
  found.dropped = std::stoi(match[4]);
  return found;
}

TEST_F(UndeliveredTest, MessagesRoutedToAChildWhoseConnectionClosedGetTheirFailureReplies) {
  AddRemote("", {RemoteChild("child", server.Port())}, "/");
  const std::vector<ProcessInfo> processes = ChildrenOf(server.Pid());
  ASSERT_EQ(processes.size(), 1u);
  BLooper* root = tree.Root();
  // Held still, the root routes nothing until its child's connection has
  // closed: every message goes to a child that is gone.
  ASSERT_TRUE(root->Lock());
  // Its thread takes what is queued in one go and then waits for the lock:
  // once it holds this, everything posted later stays queued.
  tree.Send(BMessage(KN_INTERNAL_NOOP));
  ASSERT_TRUE(Eventually([&] { return root->CountMessages() == 0; }));
  const int32 kCount = 40;
  for (int32 seq = 0; seq < kCount; seq++) tree.Send(Ping("child", seq, 0, /*quiet=*/seq % 4 == 3));
  const int32 queued = root->CountMessages();
  ASSERT_EQ(kill(processes[0].pid, SIGKILL), 0);
  // The connection's end is queued behind the messages.
  EXPECT_EQ(queued, kCount);
  EXPECT_TRUE(Eventually([&] { return root->CountMessages() == queued + 1; }));
  testing::internal::CaptureStdout();
  root->Unlock();
  const Answers answers = Collect(kCount);
  const std::string output = testing::internal::GetCapturedStdout();

  for (int32 seq = 0; seq < kCount; seq++) {
    const bool quiet = seq % 4 == 3;
    EXPECT_EQ(answers.completions.count(seq) ? answers.completions.at(seq) : 0, 1) << seq;
    EXPECT_EQ(answers.failures.count(seq) ? answers.failures.at(seq) : 0, quiet ? 0 : 1) << seq;
  }
  EXPECT_TRUE(answers.successes.empty());
  EXPECT_EQ(answers.failuresAfterCompletion, 0);
  for (const BMessage& failure : tree.App().Kept(WithCode(kFailure))) {
    if (SeqOf(failure) < 0) continue;
    EXPECT_STREQ(failure.FindString(KN_NAME_FROM), "/");
    EXPECT_EQ(RegardingName(failure), "child");
  }
  const GoneLine line = FindGoneLine(output, "/", "child");
  ASSERT_TRUE(line.found) << output;
  EXPECT_EQ(line.notDelivered, kCount);
  EXPECT_EQ(line.answered, kCount - kCount / 4);
  EXPECT_EQ(line.dropped, kCount / 4);
}

TEST_F(UndeliveredTest, AKilledNodeProcessAnswersWhatWasQueuedForItAndNothingTwice) {
  AddRemote("", {RemoteChild("a", server.Port())}, "/");
  // /a's send queue to /a/b holds the whole burst below.
  KNNodeSpec bSpec = RemoteChild("b", server.Port());
  bSpec.GetSpecMessage().AddInt32(KN_NAME_SENDQUEUELIMIT, 64 * 1024 * 1024);
  AddRemote("a", {bSpec}, "/a");
  BMessage add = AddCommand("a/b");
  BMessage worker = WorkerArchive("w");
  add.AddMessage(KN_NAME_WORKERS, &worker);
  tree.Send(add);
  ASSERT_EQ(tree.App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/a/b"), 1).size(), 1u);
  const pid_t b = ProcessOf("a/b");
  ASSERT_GT(b, 0);

  // Stopped, the node process reads nothing: once the socket buffers are
  // full, the rest of the burst waits in /a's queue for /a/b.
  ASSERT_EQ(kill(b, SIGSTOP), 0);
  ASSERT_TRUE(Eventually([&] { return AllThreadsStopped(b); }));
  const int32 kCount = 3000;
  const size_t kPadding = 8 * 1024;  // 24 MB in all, far more than the buffers hold
  for (int32 seq = 0; seq < kCount; seq++)
    tree.Send(Ping("a/b", seq, kPadding, /*quiet=*/seq % 4 == 3));
  // /a handles messages in order: once it answers this, the burst has been
  // handed to its connection to /a/b.
  BMessage marker(servertest::kPing);
  marker.AddString(KN_NAME_TO, "a");
  BMessage markerReply = ReplyTemplate(kMarker);
  marker.AddMessage(KN_NAME_ONSUCCESS, &markerReply);
  tree.Send(marker);
  ASSERT_EQ(tree.App().WaitFor(WithCode(kMarker), 1).size(), 1u);
  ASSERT_EQ(kill(b, SIGKILL), 0);

  const Answers answers = Collect(kCount);
  int failures = 0;
  for (int32 seq = 0; seq < kCount; seq++) {
    const int success = answers.successes.count(seq) ? answers.successes.at(seq) : 0;
    const int failure = answers.failures.count(seq) ? answers.failures.at(seq) : 0;
    ASSERT_LE(success + failure, 1) << "message " << seq << " answered twice";
    if (seq % 4 == 3) {
      ASSERT_EQ(success + failure, 0) << seq;
    }
    ASSERT_EQ(answers.completions.count(seq) ? answers.completions.at(seq) : 0, 1) << seq;
    failures += failure;
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(answers.failuresAfterCompletion, 0);
  for (const BMessage& failure : tree.App().Kept(WithCode(kFailure))) {
    if (SeqOf(failure) < 0) continue;
    EXPECT_STREQ(failure.FindString(KN_NAME_FROM), "/a");
    EXPECT_EQ(RegardingName(failure), "b");
  }
  // /a's line, in its node process's output.
  ASSERT_TRUE(Eventually([&] { return FindGoneLine(server.Output(), "/a", "b").found; }))
      << server.Output();
  const GoneLine line = FindGoneLine(server.Output(), "/a", "b");
  EXPECT_EQ(line.answered, failures);
  EXPECT_GT(line.dropped, 0);
  EXPECT_EQ(line.notDelivered, line.answered + line.dropped);
  // The rest of the tree carries on.
  EXPECT_TRUE(WaitForChildren(server.Pid(), 1));
  marker.ReplaceString(KN_NAME_TO, "a");
  tree.Send(marker);
  EXPECT_EQ(tree.App().WaitFor(WithCode(kMarker), 2).size(), 2u);
}

TEST_F(UndeliveredTest, AChildThatCannotBeReachedSaysWhy) {
  AddRemote("", {RemoteChild("a", server.Port())}, "/");
  int port;
  {
    Listener gone;
    port = gone.Port();
  }
  BMessage add = AddCommand("a");
  const KNNodeSpec unreachable = RemoteChild("b", port);
  add.AddFlat(KN_NAME_CHILDREN, &unreachable);
  tree.Send(add);
  const std::vector<BMessage> failures =
      tree.App().WaitFor(WithString(kFailure, KN_NAME_FROM, "/a"), 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(RegardingName(failures[0]), "b");
  ASSERT_TRUE(Eventually([&] { return FindGoneLine(server.Output(), "/a", "b").found; }))
      << server.Output();
  const GoneLine line = FindGoneLine(server.Output(), "/a", "b");
  EXPECT_EQ(line.cause, "connect() to [localhost] (127.0.0.1 port " + std::to_string(port) +
                            ") failed: Connection refused");
  // Its christening never went out.
  EXPECT_EQ(line.notDelivered, 1);
  EXPECT_EQ(line.dropped, 1);
  EXPECT_NE(
      server.Output().find("knStraightConnection:  connect() failed!\n"
                           "knStraightConnection:  connect() to [localhost] (127.0.0.1 port " +
                           std::to_string(port) + ") failed: Connection refused\n"),
      std::string::npos)
      << server.Output();
}

}  // namespace
