#include "knRegexCache.h"

#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

// Bounds the memory the cache holds: a routing table needs a few dozen
// patterns, and longer texts are rare enough to compile each time.
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxCachedPatternLength = 1024;

// Least recently used first out. Entries are shared: evicting one only drops
// the cache's reference, matchers that hold it keep using it.
class knRegexCache {
 public:
  std::shared_ptr<const knCompiledRegex> Get(const char* pattern, bool caseSensitive);

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const knCompiledRegex>>;

  // Guarded by lock.
  std::mutex lock;
  std::list<Entry> recent;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
};

std::string makeKey(const char* pattern, bool caseSensitive) {
  std::string key(1, caseSensitive ? 'c' : 'i');
  key += pattern;
  return key;
}

std::shared_ptr<const knCompiledRegex> compile(const char* pattern, bool caseSensitive) {
  knCompiledRegex* compiled = new (std::nothrow) knCompiledRegex(pattern, caseSensitive);
  return std::shared_ptr<const knCompiledRegex>(compiled);
}

std::shared_ptr<const knCompiledRegex> knRegexCache::Get(const char* pattern, bool caseSensitive) {
  std::string key = makeKey(pattern, caseSensitive);
  {
    std::lock_guard<std::mutex> guard(lock);
    auto found = index.find(key);
    if (found != index.end()) {
      recent.splice(recent.begin(), recent, found->second);
      return found->second->second;
    }
  }

  // Compiling takes microseconds: other threads keep using the cache
  // meanwhile, and a pattern two threads compile at once is kept only once.
  std::shared_ptr<const knCompiledRegex> compiled = compile(pattern, caseSensitive);
  if (compiled == nullptr || key.size() > kMaxCachedPatternLength + 1) return compiled;

  std::lock_guard<std::mutex> guard(lock);
  auto found = index.find(key);
  if (found != index.end()) {
    recent.splice(recent.begin(), recent, found->second);
    return found->second->second;
  }
  recent.emplace_front(key, compiled);
  index.emplace(std::move(key), recent.begin());
  if (recent.size() > kMaxEntries) {
    index.erase(recent.back().first);
    recent.pop_back();
  }
  return compiled;
}

knRegexCache& cache() {
  // Never destroyed: matchers in static objects may still look patterns up
  // while the process exits.
  static knRegexCache* instance = new knRegexCache;
  return *instance;
}

}  // namespace

knCompiledRegex::knCompiledRegex(const char* pattern, bool caseSensitive)
    : compiledPattern(pattern), compiledCaseSensitive(caseSensitive) {
  // Basic syntax, whose GNU reading takes "\|" as the alternative.
  status = regcomp(&regex, pattern, caseSensitive ? 0 : REG_ICASE);
}

knCompiledRegex::~knCompiledRegex() {
  if (status == 0) regfree(&regex);
}

bool knCompiledRegex::IsCompiledFrom(const char* pattern, bool caseSensitive) const {
  return compiledCaseSensitive == caseSensitive && compiledPattern == pattern;
}

int knCompiledRegex::Execute(const char* text) const {
  if (status != 0) return REG_NOMATCH;
  // The C library serialises matches on one compiled pattern internally, so
  // a shared pattern needs no lock of ours.
  return regexec(&regex, text, 0, nullptr, 0);
}

std::shared_ptr<const knCompiledRegex> knGetCompiledRegex(const char* pattern, bool caseSensitive) {
  return cache().Get(pattern, caseSensitive);
}
