/*
 * Collects the server's name=value words and later moves the process into its cache directory.
 * knReadServerWords takes in the whole command line before it opens a config file, so the words
 * keep an order in which the command line's come first. knApplyServerSettings runs after an
 * archive has been made of those words.
 */
#include "knServerSettings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool ReadConfigFile(const std::string& path, std::vector<std::string>& words, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "couldn't read the config file [" + path + "]: " + std::strerror(errno);
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    number++;
    line = Trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    // A config= line is refused too: the files to read come from the command line alone, so files
    // cannot nest.
    if (equals == std::string::npos || equals == 0 || line.compare(0, 7, "config=") == 0) {
      error = "line " + std::to_string(number) + " of [" + path + "] is no name=value setting";
      return false;
    }
    // "port = 2996" becomes "port=2996"; later '=' signs stay in the value.
    words.push_back(Trimmed(line.substr(0, equals)) + "=" + Trimmed(line.substr(equals + 1)));
  }
  return true;
}

}  // namespace

bool knReadServerWords(int argc, char** argv, std::vector<std::string>& words, std::string& error) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    words.push_back(argv[i]);
    if (std::strncmp(argv[i], "config=", 7) == 0) files.push_back(argv[i] + 7);
  }
  for (const std::string& file : files)
    if (!ReadConfigFile(file, words, error)) return false;
  return true;
}

bool knApplyServerSettings(BMessage& archive, std::string& error) {
  const char* cache = archive.FindString("cache");
  if (cache != nullptr && chdir(cache) != 0) {
    error = std::string("couldn't work in the cache directory [") + cache +
            "]: " + std::strerror(errno);
    return false;
  }
  return true;
}
