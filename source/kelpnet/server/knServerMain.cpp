// The program's main, reached only when the library file itself is run. It
// is hidden so that programs linking the library keep their own main.
#include <KelpnetVersion.h>
#include <OS.h>

#include <cstdio>
#include <cstring>

#include "knServerStartup.h"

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
  return knRunServer(argv[0], envp, argc, argv);
}
