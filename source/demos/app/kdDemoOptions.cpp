/*
 * Turns the command line into a kdDemoOptions and prints the usage text. The parser walks the
 * arguments once, from left to right, and stops at the first error; options read before it stay
 * set in the caller's struct. A later -t or -o replaces an earlier one.
 */
#include "kdDemoOptions.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A whole argument that is a finite positive number of seconds.
bool ParseSeconds(const char* text, double& seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Refuses "" (nothing read), "10s" (text left over), "inf", "nan" and "0"; "2.5" passes. The
  // result is stored only after these checks, so a bad value leaves seconds unchanged.
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return false;
  seconds = value;
  return true;
}

}  // namespace

bool kdParseDemoOptions(int argc, char** argv, kdDemoOptions& options, std::string& error) {
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
      // Parsing goes on, so a wrong option after -h still fails.
      options.help = true;
      continue;
    }
    if (std::strcmp(argument, "--version") == 0) {
      options.version = true;
      continue;
    }
    if (std::strcmp(argument, "-l") == 0) {
      options.localOnly = true;
      continue;
    }
    const bool isTime = std::strcmp(argument, "-t") == 0;
    const bool isDir = std::strcmp(argument, "-o") == 0;
    if (!isTime && !isDir) {
      error = std::string("unknown option '") + argument + "'";
      return false;
    }
    if (i + 1 >= argc) {
      error = std::string("option ") + argument + " needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like: "-o -l" names a directory "-l".
    const char* value = argv[++i];
    if (isTime && !ParseSeconds(value, options.seconds)) {
      error = std::string("'") + value + "' is not a positive number of seconds";
      return false;
    }
    if (isDir) {
      // An empty name already stands for a new temporary directory, so it cannot be given as a
      // choice.
      if (*value == '\0') {
        error = "the snapshot directory must not be empty";
        return false;
      }
      options.snapshotDir = value;
    }
  }
  return true;
}

// The default of 10 in the text repeats kdDemoOptions::seconds; change both together.
void kdPrintDemoUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [-t SECONDS] [-o DIRECTORY] [-l] [-h] [--version]\n"
               "Builds a tree of nodes in this process and in a node process of a server\n"
               "it starts on this machine, ships the five demo workers into it, prints\n"
               "what each one draws, then ends the tree. Ctrl-C ends it early.\n"
               "  -t SECONDS    how long the workers draw, and at least until each has drawn\n"
               "                once (default 10)\n"
               "  -o DIRECTORY  without a display: where the windows' PNG snapshots go\n"
               "                (created if missing; default: a new temporary directory)\n"
               "  -l            no server: every node stays in this process\n"
               "  -h            this text\n"
               "  --version     the Kelpnet version\n",
               program);
}
