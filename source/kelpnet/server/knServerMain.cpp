// The program's main, reached only when the library file itself is run. It
// is hidden so that programs linking the library keep their own main.
#include <KelpnetVersion.h>
#include <OS.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "knServerStartup.h"

namespace {

// The file this process runs from, as the kernel opened it: node processes
// start from it even when the server was started by a name found on PATH or
// through a link. A file replaced while the server runs (a package upgrade)
// is named by its path: new node processes start from the new file, which
// matches the libraries they load. The first command-line word when the
// kernel cannot say.
std::string OwnProgramFile(const char* firstWord) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || size_t(length) >= sizeof path) return firstWord;
  std::string file(path, size_t(length));
  static const std::string kReplaced = " (deleted)";
  if (file.size() > kReplaced.size() &&
      file.compare(file.size() - kReplaced.size(), kReplaced.size(), kReplaced) == 0 &&
      access(file.c_str(), X_OK) != 0)
    file.resize(file.size() - kReplaced.size());
  return file;
}

}  // namespace

__attribute__((visibility("hidden"))) int main(int argc, char** argv, char** envp) {
  // Output goes to logs and pipes as often as to a terminal: a line must be
  // readable as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (has_data(find_thread(nullptr))) return knRunNodeProcess();
  if (argc == 2 && (std::strcmp(argv[1], "-help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "--help") == 0)) {
    knPrintUsage();
    return 5;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kelpnet-server %s\n", KELPNET_VERSION);
    return 0;
  }
  return knRunServer(OwnProgramFile(argv[0]).c_str(), envp, argc, argv);
}
