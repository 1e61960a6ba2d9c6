// Processes started by load_image: the start-up gate, thread data handed
// over before main, what argv and the environment carry, exit statuses,
// killing, reaping and failures.
#include <OS.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <image.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

using namespace kernel_test;

namespace {

constexpr char kChild[] = "./kernel_test_child";

// Starts the test child with an output pipe it writes its report to.
class ChildProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fRead >= 0) close(fRead);
    if (fWrite >= 0) close(fWrite);
  }

  // Starts the child in `mode` with extra arguments; the pipe's write end is
  // the only descriptor of the test it inherits.
  thread_id Start(const char* mode, std::vector<std::string> extra = {},
                  const char** envp = nullptr) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return B_ERROR;
    fRead = ends[0];
    fWrite = ends[1];
    fcntl(fWrite, F_SETFD, 0);
    fFdText = std::to_string(fWrite);
    std::vector<std::string> words = {kChild, mode, fFdText};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    thread_id child = load_image(static_cast<int32>(argv.size()), argv.data(), envp);
    // Only the child holds the write end now: its end is the pipe's end.
    close(fWrite);
    fWrite = -1;
    return child;
  }

  // Everything the child (and anything it started) wrote, up to the end of
  // the pipe.
  std::string Output() {
    std::string text;
    char buffer[512];
    while (WaitReadable()) {
      ssize_t got = read(fRead, buffer, sizeof buffer);
      if (got <= 0) return text;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // Waits until the output pipe has something to read, or has ended.
  bool WaitReadable() {
    pollfd ready = {fRead, POLLIN, 0};
    if (poll(&ready, 1, 20 * 1000) > 0) return true;
    ADD_FAILURE() << "the child's output stalled";
    return false;
  }

  // The next line the child writes, without its newline.
  std::string ReadLine() {
    std::string line;
    char c;
    while (WaitReadable() && read(fRead, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The child's output descriptor, as its argv holds it.
  const std::string& FdText() const { return fFdText; }

  static pid_t PidOf(thread_id child) {
    thread_info info;
    return get_thread_info(child, &info) == B_OK ? info.team : -1;
  }

  // Waits until the child blocks reading its start-up pipe, before its main.
  static void ExpectAtGate(pid_t pid) { EXPECT_TRUE(WaitUntilBlockedIn(pid, pid, SYS_read)); }

  // True once no process of that pid is left, not even a zombie.
  static bool Reaped(pid_t pid) {
    return WaitUntil([&] { return !Exists("/proc/" + std::to_string(pid)); });
  }

 private:
  int fRead = -1;
  int fWrite = -1;
  std::string fFdText;
};

TEST_F(ChildProcess, BlocksSentBeforeResumeWaitForMainAndNothingLeaksIntoItsEnvironment) {
  const char* envp[] = {"KN_TEST_COLOUR=kelp", "KITS_STARTUP_FD=99", nullptr};
  thread_id child = Start("report", {"plain-argument"}, envp);
  ASSERT_GT(child, 0);
  const pid_t pid = PidOf(child);
  ASSERT_GT(pid, 0);
  ExpectAtGate(pid);

  const char secret[] = "s3cret-one-time-token";
  ASSERT_EQ(send_data(child, 42, secret, sizeof secret), B_OK);
  ASSERT_EQ(send_data(child, 43, "second", 7), B_OK);
  EXPECT_TRUE(has_data(child));
  // The starter's blocks travel neither on argv nor in the environment.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(cmdline.find("plain-argument"), std::string::npos);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
  EXPECT_NE(environment.find("KN_TEST_COLOUR=kelp"), std::string::npos);
  EXPECT_EQ(environment.find(secret), std::string::npos);
  EXPECT_EQ(environment.find("KITS_STARTUP_FD=99"), std::string::npos);

  status_t status = -1;
  ASSERT_EQ(wait_for_thread(child, &status), B_OK);  // resumes it first
  EXPECT_EQ(status, 0);
  const std::string me = std::to_string(find_thread(nullptr));
  EXPECT_EQ(Output(),
            "data_at_start 1\n"
            "block 42 " +
                me + " " + secret +
                "\n"
                "block 43 " +
                me +
                " second\n"
                "env KN_TEST_COLOUR=kelp\n"
                "arg ./kernel_test_child\n"
                "arg report\n"
                "arg " +
                FdText() +
                "\n"
                "arg plain-argument\n"
                "startup_variable 0\n"
                "secret_seen 0\n");
}

TEST_F(ChildProcess, WithoutBlocksMainFindsNone) {
  thread_id child = Start("report");
  ASSERT_GT(child, 0);
  EXPECT_FALSE(has_data(child));
  ASSERT_EQ(wait_for_thread(child, nullptr), B_OK);
  const std::string output = Output();
  EXPECT_EQ(output.substr(0, output.find('\n')), "data_at_start 0");
  EXPECT_EQ(output.find("block"), std::string::npos);
}

TEST_F(ChildProcess, WaitForThreadGivesTheExitStatus) {
  for (int status : {0, 3, 77}) {
    SCOPED_TRACE(status);
    thread_id child = Start("exit", {std::to_string(status)});
    ASSERT_GT(child, 0);
    status_t exitValue = -1;
    ASSERT_EQ(wait_for_thread(child, &exitValue), B_OK);
    EXPECT_EQ(exitValue, status);
    EXPECT_EQ(Output(), "ran\n");
    TearDown();
  }
}

TEST_F(ChildProcess, KillBeforeResumeEndsItWithoutRunningMain) {
  thread_id child = Start("exit", {"0"});
  ASSERT_GT(child, 0);
  const pid_t pid = PidOf(child);
  ExpectAtGate(pid);
  ASSERT_EQ(kill_thread(child), B_OK);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(WaitUntil([&] { return PidOf(child) == -1; }));
  EXPECT_EQ(resume_thread(child), B_BAD_THREAD_ID);
}

TEST_F(ChildProcess, AStarterThatEndsBeforeResumingTakesItsChildAlong) {
  // The child starts a copy of itself, never resumes it and exits.
  thread_id child = Start("orphan");
  ASSERT_GT(child, 0);
  ASSERT_EQ(resume_thread(child), B_OK);
  const std::string output = Output();  // ends when the copy has ended too
  ASSERT_EQ(output.rfind("pid ", 0), 0u) << output;
  EXPECT_EQ(output.find("ran"), std::string::npos) << output;
}

TEST_F(ChildProcess, AKilledRunningChildEndsWithTheSignal) {
  thread_id child = Start("hold");
  ASSERT_GT(child, 0);
  ASSERT_EQ(resume_thread(child), B_OK);
  EXPECT_EQ(ReadLine(), "ran");
  thread_info info;
  ASSERT_EQ(get_thread_info(child, &info), B_OK);
  EXPECT_EQ(info.state, B_THREAD_RUNNING);
  // Waited for from another thread before the kill, so the end is not missed.
  status_t exitValue = -1;
  std::atomic<thread_id> waiterId{0};
  std::thread waiter([&] {
    waiterId = find_thread(nullptr);
    wait_for_thread(child, &exitValue);
  });
  ASSERT_TRUE(WaitUntil([&] { return waiterId > 0 && StateOf(waiterId) == B_THREAD_WAITING; }));
  ASSERT_EQ(kill_thread(child), B_OK);
  waiter.join();
  EXPECT_EQ(exitValue, 128 + SIGKILL);
  EXPECT_EQ(Output(), "");
}

TEST_F(ChildProcess, AChildNobodyWaitsForIsReaped) {
  thread_id child = Start("exit", {"0"});
  ASSERT_GT(child, 0);
  const pid_t pid = PidOf(child);
  thread_info info;
  ASSERT_EQ(get_thread_info(child, &info), B_OK);
  EXPECT_STREQ(info.name, "kernel_test_child");
  EXPECT_EQ(info.state, B_THREAD_SUSPENDED);

  ASSERT_EQ(resume_thread(child), B_OK);
  // Once released it takes no more blocks and cannot be released again.
  const status_t again = resume_thread(child);
  EXPECT_TRUE(again == B_BAD_THREAD_STATE || again == B_BAD_THREAD_ID) << again;
  const status_t late = send_data(child, 1, "late", 5);
  EXPECT_TRUE(late == B_BAD_THREAD_STATE || late == B_BAD_THREAD_ID) << late;
  EXPECT_FALSE(has_data(child));

  EXPECT_EQ(Output(), "ran\n");
  EXPECT_TRUE(Reaped(pid)) << "process " << pid << " left behind";
  EXPECT_TRUE(WaitUntil([&] { return PidOf(child) == -1; }));
}

TEST(StartupGate, AProgramNotStartedByLoadImageRunsAtOnce) {
  // Without a start-up pipe from load_image the kits hold nothing back, even
  // when the environment names something that is not one.
  for (const char* variable :
       {"KN_TEST_NOTHING=1", "KITS_STARTUP_FD=junk", "KITS_STARTUP_FD=987", "KITS_STARTUP_FD=1"}) {
    SCOPED_TRACE(variable);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string fd = std::to_string(ends[1]);
    const char* argv[] = {kChild, "exit", fd.c_str(), "5", nullptr};
    const char* envp[] = {variable, nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, kChild, nullptr, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(envp)),
              0);
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    char ran[8] = "";
    EXPECT_EQ(read(ends[0], ran, sizeof ran), 4);
    EXPECT_EQ(std::string(ran, 4), "ran\n");
    close(ends[0]);
  }
}

// The pids of the children of every thread of this process.
std::string Children() {
  std::string all;
  for (pid_t task : Tasks())
    all += ReadFile("/proc/self/task/" + std::to_string(task) + "/children");
  return all;
}

TEST(LoadImage, AProgramThatCannotStartFailsCleanly) {
  char directory[] = "/tmp/kernel_test_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string notProgram = std::string(directory) + "/text";
  {
    int fd = open(notProgram.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a program\n", 14), 14);
    close(fd);
  }
  const std::string childrenBefore = Children();
  struct Case {
    std::string path;
    status_t expected;
  } cases[] = {{"./no-such-program", B_ENTRY_NOT_FOUND},
               {notProgram, B_PERMISSION_DENIED},
               {directory, B_PERMISSION_DENIED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* argv[] = {c.path.c_str(), nullptr};
    EXPECT_EQ(load_image(1, argv, nullptr), c.expected);
  }
  EXPECT_EQ(Children(), childrenBefore);

  const char* argv[] = {kChild, nullptr};
  EXPECT_EQ(load_image(0, argv, nullptr), B_BAD_VALUE);
  EXPECT_EQ(load_image(1, nullptr, nullptr), B_BAD_VALUE);
  const char* holey[] = {kChild, nullptr, "x"};
  EXPECT_EQ(load_image(3, holey, nullptr), B_BAD_VALUE);
  unlink(notProgram.c_str());
  rmdir(directory);
}

}  // namespace
