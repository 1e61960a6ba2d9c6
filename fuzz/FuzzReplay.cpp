// Runs a fuzz target over files instead of under libFuzzer, so that the test
// suite replays every seed and every input kept in a corpus:
//   <target>_replay <file or directory>...
// Each input is named on standard error before it runs, so the one that
// crashes is the last named. A directory with no inputs is a failure: the
// replay would otherwise pass without testing anything.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The inputs below `path` in name order, or `path` itself when it is a file.
// Absolute, since a target may change its working directory.
bool CollectInputs(const char* path, std::vector<std::string>* inputs) {
  char absolute[PATH_MAX];
  if (realpath(path, absolute) == nullptr) {
    std::fprintf(stderr, "replay: %s cannot be read\n", path);
    return false;
  }
  struct stat status;
  if (stat(absolute, &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) {
    inputs->push_back(absolute);
    return true;
  }
  DIR* directory = opendir(absolute);
  if (directory == nullptr) return false;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string file = std::string(absolute) + "/" + name;
    if (stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) found.push_back(file);
  }
  closedir(directory);
  if (found.empty()) {
    std::fprintf(stderr, "replay: %s holds no inputs\n", path);
    return false;
  }
  std::sort(found.begin(), found.end());
  inputs->insert(inputs->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or directory>...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++)
    if (!CollectInputs(argv[i], &inputs)) return 1;
  LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& input : inputs) {
    std::fprintf(stderr, "replay: %s\n", input.c_str());
    std::ifstream file(input, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    if (!file.eof() && file.fail()) {
      std::fprintf(stderr, "replay: %s cannot be read\n", input.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replay: %zu inputs, none failed\n", inputs.size());
  return 0;
}
