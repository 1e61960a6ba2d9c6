// Writes the cache fuzzer's seed corpus into the directory given: one input
// for each way a file-cache message comes in, in the byte layout the fuzzer
// reads (see CacheFuzzer.cpp).
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KelpnetDefs.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Modes: kind in bits 0-1, way in bits 2-3, then the flags.
enum : unsigned char {
  kNeedFile = 0,
  kHereIsFile = 1,
  kCacheFiles = 2,
  kShipWorker = 3,
  kFromChild = 0 << 2,
  kFromNowhere = 1 << 2,
  kToChild = 2 << 2,
  kFromParent = 3 << 2,
  kTakeFromChildren = 0x10,
  kWithFile = 0x20,
  kDontSave = 0x40,
  kRawSpec = 0x80,
};

// Word numbers of the fuzzer's name components.
enum : unsigned char { kData = 0, kF = 1, kUp = 2, kLink = 4, kX = 7 };

// One flavor: a name of the given words, x86, the seed file's size and time
// unless given.
std::string Flavor(std::vector<unsigned char> words, bool absolute = false, unsigned char size = 0,
                   bool addOn = false) {
  std::string bytes;
  bytes += static_cast<char>((absolute ? 0x80 : 0) | (words.size() - 1));
  for (unsigned char word : words) bytes += static_cast<char>(word);
  bytes += '\0';  // x86
  bytes += static_cast<char>(size);
  bytes += '\0';  // the seed file's time
  bytes += static_cast<char>(addOn ? 1 : 0);
  return bytes;
}

std::string Input(unsigned char mode, const std::string& flavor, const std::string& rest = "") {
  return std::string(1, static_cast<char>(mode)) + '\0' + flavor + rest;
}

std::string RawSpec() {
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor("data/f", KN_ARCHITECTURE_X86, 13, 1, false));
  std::string bytes(static_cast<size_t>(spec.FlattenedSize()), '\0');
  spec.Flatten(&bytes[0], static_cast<ssize_t>(bytes.size()));
  return std::string(1, static_cast<char>(kRawSpec | kNeedFile | kFromChild)) +
         static_cast<char>(bytes.size()) + bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const struct {
    const char* name;
    std::string bytes;
  } seeds[] = {
      {"need-from-child", Input(kNeedFile | kFromChild, Flavor({kData, kF}))},
      {"need-through-link", Input(kNeedFile | kFromChild, Flavor({kLink, kF}))},
      {"cache-at-child", Input(kCacheFiles | kToChild, Flavor({kData, kF}))},
      {"cache-from-child-taken",
       Input(kCacheFiles | kFromChild | kTakeFromChildren, Flavor({kData, kF}))},
      {"worker-from-child", Input(kShipWorker | kFromChild, Flavor({kData, kF}, false, 0, true))},
      {"file-up-absolute",
       Input(kHereIsFile | kFromChild | kWithFile, Flavor({kX, kF}, true, 5), "hello")},
      {"file-up-climbing",
       Input(kHereIsFile | kFromChild | kWithFile, Flavor({kUp, kUp, kX}, false, 5), "hello")},
      {"file-from-parent", Input(kHereIsFile | kFromParent | kWithFile | kDontSave,
                                 Flavor({kData, kX}, false, 5), "hello")},
      {"file-from-nowhere",
       Input(kHereIsFile | kFromNowhere | kWithFile, Flavor({kData, kX}, false, 5), "hello")},
      {"raw-spec", RawSpec()},
  };
  for (const auto& seed : seeds) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr ||
        fwrite(seed.bytes.data(), 1, seed.bytes.size(), file) != seed.bytes.size() ||
        fclose(file) != 0) {
      fprintf(stderr, "could not write seed %s\n", seed.name);
      return 1;
    }
  }
  return 0;
}
