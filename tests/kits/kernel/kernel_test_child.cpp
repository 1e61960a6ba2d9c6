// A program for the process tests, started by load_image. Its first argument
// picks what it does; the second is a descriptor it reports on. Modes:
//   report FD      the thread data it was given and what its arguments and
//                  environment hold, one fact per line, then exits 0
//   exit FD STATUS writes "ran" and exits with STATUS
//   hold FD        writes "ran" and waits for a block that never comes
//   orphan FD      starts a copy of itself in mode "exit FD 0", never
//                  resumes it, writes the copy's pid and exits
#include <OS.h>
#include <image.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void Put(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

int Report(int fd, int argc, char** argv) {
  // First, before anything else of main: the blocks must be here already.
  const bool dataAtStart = has_data(find_thread(nullptr));
  Put(fd, std::string("data_at_start ") + (dataAtStart ? "1" : "0"));

  std::vector<std::string> texts;
  while (has_data(find_thread(nullptr))) {
    char buffer[256];
    thread_id sender = -1;
    int32 code = receive_data(&sender, buffer, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    texts.push_back(buffer);
    Put(fd, "block " + std::to_string(code) + " " + std::to_string(sender) + " " + buffer);
  }

  bool startupVariable = false;
  bool secretSeen = false;
  for (char** at = environ; *at != nullptr; at++) {
    if (std::strncmp(*at, "KITS_STARTUP", 12) == 0) startupVariable = true;
    if (std::strncmp(*at, "KN_TEST_", 8) == 0) Put(fd, std::string("env ") + *at);
    for (const std::string& text : texts)
      if (!text.empty() && std::strstr(*at, text.c_str()) != nullptr) secretSeen = true;
  }
  for (int i = 0; i < argc; i++) {
    Put(fd, std::string("arg ") + argv[i]);
    for (const std::string& text : texts)
      if (!text.empty() && std::strstr(argv[i], text.c_str()) != nullptr) secretSeen = true;
  }
  Put(fd, std::string("startup_variable ") + (startupVariable ? "1" : "0"));
  Put(fd, std::string("secret_seen ") + (secretSeen ? "1" : "0"));
  return 0;
}

int Orphan(int fd, const char* self, const char* fdText) {
  const char* argv[] = {self, "exit", fdText, "0"};
  thread_id copy = load_image(4, argv, nullptr);
  thread_info info;
  if (copy < 0 || get_thread_info(copy, &info) != B_OK) return 4;
  Put(fd, "pid " + std::to_string(info.team));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int fd = std::atoi(argv[2]);
  const std::string mode = argv[1];
  if (mode == "report") return Report(fd, argc, argv);
  if (mode == "exit" && argc >= 4) {
    Put(fd, "ran");
    return std::atoi(argv[3]);
  }
  if (mode == "hold") {
    Put(fd, "ran");
    thread_id sender;
    return receive_data(&sender, nullptr, 0);
  }
  if (mode == "orphan") return Orphan(fd, argv[0], argv[2]);
  return 2;
}
