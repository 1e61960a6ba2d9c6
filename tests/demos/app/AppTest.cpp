// The demo application as a user runs it: started as a program without a
// display, it builds its tree (with a node process of its own server unless
// told otherwise), prints what every worker draws, leaves PNG snapshots
// where it says, and ends cleanly at its time or at Ctrl-C.
#include <KelpnetVersion.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Waiting.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a guard against a hang: a run of a few seconds ends long before.
constexpr auto kPatience = testsupport::kHangGuard;

const char* const kWorkers[] = {"StrokeWorker", "StarburstWorker", "OvalWorker", "BoxWorker",
                                "PennantWorker"};

// The program running in a process of its own, headless, with its output
// read through pipes.
class DemoProcess {
 public:
  // `environment` adds NAME=value entries to the test's own environment,
  // which loses DISPLAY.
  DemoProcess(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"./kelpnet-demo"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = {"KITS_HEADLESS=1"};
    for (char** entry = environ; *entry != nullptr; entry++)
      if (std::strncmp(*entry, "DISPLAY=", 8) != 0 && std::strncmp(*entry, "TMPDIR=", 7) != 0 &&
          std::strncmp(*entry, "KITS_", 5) != 0)
        envp.push_back(*entry);
    envp.insert(envp.end(), environment.begin(), environment.end());
    std::vector<char*> args, env;
    for (std::string& a : argv) args.push_back(a.data());
    for (std::string& e : envp) env.push_back(e.data());
    args.push_back(nullptr);
    env.push_back(nullptr);

    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    fPid = fork();
    if (fPid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fOut = out[0];
    fErr = err[0];
  }

  ~DemoProcess() {
    if (fPid > 0 && !fReaped) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
    if (fOut >= 0) close(fOut);
    if (fErr >= 0) close(fErr);
  }

  bool Started() const { return fPid > 0; }

  // Reads output until `enough` holds for what came so far, or both pipes
  // end; false when neither happened within the patience.
  bool ReadUntil(const std::function<bool(const std::string&)>& enough) {
    const auto deadline = Clock::now() + kPatience;
    while (!enough(fStdout)) {
      if (fOut < 0 && fErr < 0) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fOut, POLLIN, 0}, {fErr, POLLIN, 0}};
      if (poll(fds, 2, int(left)) < 0 && errno != EINTR) return false;
      Drain(fds[0], fOut, fStdout);
      Drain(fds[1], fErr, fStderr);
    }
    return true;
  }

  // Reads everything and waits for the exit; the exit status, or -1 when
  // the program hung or did not end normally.
  int Finish() {
    if (!ReadUntil([](const std::string&) { return false; })) return -1;
    int status = 0;
    if (waitpid(fPid, &status, 0) != fPid) return -1;
    fReaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int number) { kill(fPid, number); }

  const std::string& Stdout() const { return fStdout; }
  const std::string& Stderr() const { return fStderr; }

 private:
  static void Drain(const pollfd& polled, int& fd, std::string& into) {
    if (fd < 0 || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, size_t(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  pid_t fPid = -1;
  bool fReaped = false;
  int fOut = -1;
  int fErr = -1;
  std::string fStdout;
  std::string fStderr;
};

// Output lines that begin with `head` and name `worker` as a word.
int CountLines(const std::string& output, const std::string& head, const std::string& worker) {
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  const std::regex word("(^|\\s)" + worker + "(\\s|$)");
  while (std::getline(lines, line))
    if (line.rfind(head, 0) == 0 && std::regex_search(line, word)) count++;
  return count;
}

bool EveryWorkerHasA(const std::string& output, const std::string& head) {
  for (const char* worker : kWorkers)
    if (CountLines(output, head, worker) == 0) return false;
  return true;
}

// The directory of the closing "PNG snapshots (N) are in DIR" line, and N.
bool SnapshotReport(const std::string& output, fs::path& directory, int& count) {
  std::smatch match;
  const std::regex report("PNG snapshots \\(([0-9]+)\\) are in (.+)\n");
  if (!std::regex_search(output, match, report)) return false;
  count = std::stoi(match[1]);
  directory = match[2].str();
  return true;
}

bool IsPng(const fs::path& path) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::ifstream file(path, std::ios::binary);
  char head[8] = {};
  file.read(head, sizeof head);
  return file.gcount() == 8 && std::memcmp(head, kSignature, 8) == 0 && fs::file_size(path) > 8;
}

std::vector<fs::path> PngsIn(const fs::path& directory) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
    if (entry.path().extension() == ".png") found.push_back(entry.path());
  return found;
}

// A scratch directory of the test's own, removed afterwards.
class DemoApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "demo-app-test-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    scratch = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
  fs::path scratch;
};

TEST_F(DemoApp, AShortRunReportsEveryWorkerAndLeavesSnapshotsWhereItSays) {
  DemoProcess demo({"-t", "3"}, {"TMPDIR=" + scratch.string()});
  ASSERT_TRUE(demo.Started());
  ASSERT_EQ(0, demo.Finish()) << demo.Stdout() << demo.Stderr();
  const std::string& out = demo.Stdout();
  for (const char* worker : kWorkers) {
    EXPECT_GE(CountLines(out, "KD_STAT", worker), 1) << worker << "\n" << out;
    // Ending removes every worker, and each one says so on its way out.
    EXPECT_EQ(1, CountLines(out, "KD_WORKER_GONE", worker)) << worker << "\n" << out;
  }
  EXPECT_NE(std::string::npos, out.find("> tempo ")) << out;
  EXPECT_NE(std::string::npos, out.find("to the front")) << out;
  // The flag runs in the node process, which had to fetch its add-on.
  EXPECT_NE(std::string::npos, out.find("+ added child far under / (node process on 127.0.0.1:"))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nKD_STAT +PennantWorker +on /far "))) << out;
  EXPECT_NE(std::string::npos,
            out.find("File cache: the node process received add-ons/x86/PennantWorker\n"))
      << out;

  fs::path directory;
  int reported = -1;
  ASSERT_TRUE(SnapshotReport(out, directory, reported)) << out;
  // It made a directory of its own under the temporary one it was given.
  EXPECT_EQ(scratch, directory.parent_path());
  // The node process's working directory is gone; the snapshots stay.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(scratch), fs::directory_iterator()));
  const std::vector<fs::path> pngs = PngsIn(directory);
  EXPECT_EQ(reported, int(pngs.size()));
  for (const fs::path& png : pngs) EXPECT_TRUE(IsPng(png)) << png;
  // Every window left at least one picture, named after its title.
  for (const char* worker : kWorkers) {
    const bool found = std::any_of(pngs.begin(), pngs.end(), [&](const fs::path& png) {
      return png.filename().string().rfind(std::string(worker) + "-", 0) == 0;
    });
    EXPECT_TRUE(found) << worker;
  }
}

TEST_F(DemoApp, CtrlCEndsALongRunCleanlyAndSnapshotsGoToTheNamedDirectory) {
  const fs::path wanted = scratch / "not" / "yet" / "there";
  DemoProcess demo({"-t", "600", "-o", wanted.string()}, {"KITS_SNAPSHOT_INTERVAL_MS=100"});
  ASSERT_TRUE(demo.Started());
  ASSERT_TRUE(demo.ReadUntil([](const std::string& out) {
    return EveryWorkerHasA(out, "KD_STAT");
  })) << demo.Stdout();
  // Interrupt once the windows have drawn and been saved at least once.
  ASSERT_TRUE(testsupport::Eventually([&] { return PngsIn(wanted).size() >= 5; }, kPatience))
      << PngsIn(wanted).size() << " snapshots";
  demo.Signal(SIGINT);
  ASSERT_EQ(0, demo.Finish()) << demo.Stdout() << demo.Stderr();
  const std::string& out = demo.Stdout();
  EXPECT_NE(std::string::npos, out.find("Interrupted")) << out;
  for (const char* worker : kWorkers)
    EXPECT_EQ(1, CountLines(out, "KD_WORKER_GONE", worker)) << worker << "\n" << out;
  fs::path directory;
  int reported = -1;
  ASSERT_TRUE(SnapshotReport(out, directory, reported)) << out;
  EXPECT_EQ(fs::absolute(wanted), directory);
  EXPECT_GE(reported, 5);
  EXPECT_EQ(reported, int(PngsIn(wanted).size()));
}

TEST_F(DemoApp, LocalOnlyKeepsEveryNodeInTheProcess) {
  DemoProcess demo({"-l", "-t", "1"}, {"TMPDIR=" + scratch.string()});
  ASSERT_TRUE(demo.Started());
  ASSERT_EQ(0, demo.Finish()) << demo.Stdout() << demo.Stderr();
  const std::string& out = demo.Stdout();
  EXPECT_TRUE(EveryWorkerHasA(out, "KD_STAT")) << out;
  EXPECT_TRUE(EveryWorkerHasA(out, "KD_WORKER_GONE")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nKD_STAT +PennantWorker +on /left "))) << out;
  EXPECT_EQ(std::string::npos, out.find("server|")) << out;
  EXPECT_EQ(std::string::npos, out.find("node process")) << out;
}

TEST_F(DemoApp, HelpPrintsTheUsageAndStartsNothing) {
  DemoProcess demo({"-h"}, {"TMPDIR=" + scratch.string()});
  ASSERT_TRUE(demo.Started());
  ASSERT_EQ(0, demo.Finish());
  EXPECT_NE(std::string::npos, demo.Stdout().find("Usage:")) << demo.Stdout();
  EXPECT_NE(std::string::npos, demo.Stdout().find("-t SECONDS")) << demo.Stdout();
  EXPECT_EQ(std::string::npos, demo.Stdout().find("KD_STAT"));
  EXPECT_TRUE(fs::is_empty(scratch)) << "no snapshot directory for a help run";
}

TEST_F(DemoApp, VersionPrintsTheFrameworksVersionAndStartsNothing) {
  DemoProcess demo({"--version"}, {"TMPDIR=" + scratch.string()});
  ASSERT_TRUE(demo.Started());
  ASSERT_EQ(0, demo.Finish());
  EXPECT_EQ(demo.Stdout(), std::string("kelpnet-demo ") + KELPNET_VERSION + "\n");
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(DemoApp, ABadCommandLineIsRefusedWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"},       {"-t"},        {"-t", "0"}, {"-t", "-2"}, {"-t", "soon"},
      {"-t", "3s"}, {"-t", "nan"}, {"-o"},      {"-o", ""},   {"extra"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    DemoProcess demo(arguments, {"TMPDIR=" + scratch.string()});
    ASSERT_TRUE(demo.Started());
    EXPECT_EQ(2, demo.Finish()) << arguments[0];
    EXPECT_NE(std::string::npos, demo.Stderr().find("Usage:")) << arguments[0];
    EXPECT_EQ(std::string::npos, demo.Stdout().find("KD_STAT")) << arguments[0];
  }
  EXPECT_TRUE(fs::is_empty(scratch));
}

}  // namespace
