#include "KNWildPathSorter.h"

#include <KNNodeSpec.h>
#include <KNStringMatcher.h>
#include <KelpnetDefs.h>
#include <Message.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "knComponentHost.h"

B_EXPORT_INSTANTIATION(KNWildPathSorter)

namespace {

// One path component is compared on at most this many bytes minus one.
constexpr int kComponentBufferSize = 512;

// Drops leading "./" pairs; a lone "." that is left names the node itself,
// like the empty path.
const char* NormalizePath(const char* path) {
  while (path[0] == '.' && path[1] == '/') path += 2;
  if (path[0] == '.' && path[1] == '\0') path++;
  return path;
}

// A simple expression without wildcards, alternatives, escapes or anchors
// matches exactly its own text, so it needs no regular expression.
bool IsLiteralPattern(const char* pattern) { return strpbrk(pattern, "*?,\\^$") == nullptr; }

// Stars alone match every name: a broadcast to "*" needs no regular
// expression per node.
bool MatchesEverything(const char* pattern) {
  return pattern[0] != '\0' && pattern[strspn(pattern, "*")] == '\0';
}

}  // namespace

KNWildPathSorter::KNWildPathSorter() : matcher(new KNStringMatcher), matcherCompiled(false) {}

KNWildPathSorter::KNWildPathSorter(BMessage* archive)
    : KNSorter(archive), matcher(new KNStringMatcher), matcherCompiled(false) {}

KNWildPathSorter::~KNWildPathSorter() { delete matcher; }

BArchivable* KNWildPathSorter::Instantiate(BMessage* archive) {
  if (!validate_instantiation(archive, "KNWildPathSorter")) return nullptr;
  return new KNWildPathSorter(archive);
}

status_t KNWildPathSorter::Archive(BMessage* into, bool deep) const {
  const status_t result = KNSorter::Archive(into, deep);
  if (result != B_OK) return result;
  return into->AddString("class", typeid(*this).name());
}

const char* KNWildPathSorter::GetName() const { return "wildpath"; }

bool KNWildPathSorter::DoesMessageGoToNode(BMessage& message, const KNNodeSpec& spec,
                                           uint32 flags) {
  const bool towardParent = (flags & KN_STREAM_FLAG_PARENT) != 0;
  const char* value = message.FindString(KN_NAME_TO, 0);
  // Without target paths a message floods the subtree: every child and link,
  // never the parent.
  if (value == nullptr) return !towardParent;
  for (int32 i = 1; value != nullptr; value = message.FindString(KN_NAME_TO, i++)) {
    const char* path = NormalizePath(value);
    if (path[0] != '\0' && ParsePath(path, spec, towardParent)) return true;
  }
  return false;
}

bool KNWildPathSorter::AddressesOnlyThisNode(const BMessage& message) const {
  const char* value = message.FindString(KN_NAME_TO, 0);
  if (value == nullptr) return false;
  for (int32 i = 1; value != nullptr; value = message.FindString(KN_NAME_TO, i++))
    if (NormalizePath(value)[0] != '\0') return false;
  return true;
}

bool KNWildPathSorter::DoesMessageDistributeLocally(BMessage& message) {
  const char* value = message.FindString(KN_NAME_TO, 0);
  if (value == nullptr) return true;
  const bool atRoot = IsAtRoot();
  for (int32 i = 1; value != nullptr; value = message.FindString(KN_NAME_TO, i++)) {
    const char* path = NormalizePath(value);
    if (path[0] == '\0' || (atRoot && strcmp(path, "/") == 0)) return true;
  }
  return false;
}

void KNWildPathSorter::BeforeMessageRelay(BMessage& message) {
  const bool atRoot = IsAtRoot();
  int32 i = 0;
  for (const char* value; (value = message.FindString(KN_NAME_TO, i)) != nullptr;) {
    const char* path = NormalizePath(value);
    if (path[0] == '\0') {
      // The later values move down one place and are handled next.
      if (message.RemoveData(KN_NAME_TO, i) != B_OK) {
        Report("Error removing knTo[%i]!\n", i);
        i++;
      }
      continue;
    }
    if (path[0] == '/' && !atRoot) {
      // Absolute paths travel up to the root unchanged.
      i++;
      continue;
    }
    // `path` points into the message, which the replacement rewrites.
    const char* slash = strchr(path[0] == '/' ? path + 1 : path, '/');
    char* nextPart = strdup(slash != nullptr ? slash + 1 : "");
    if (nextPart == nullptr) {
      Report(path[0] == '/' ? "Error strduping temp in slash removal!\n"
                            : "Error strduping nextPart!\n");
    } else {
      if (message.ReplaceString(KN_NAME_TO, i, nextPart) != B_OK)
        Report("Error replacing nextPart!\n");
      free(nextPart);
    }
    i++;
  }
}

bool KNWildPathSorter::DoesMessageGoToWorker(BMessage& message, const char* workerName) {
  const char* pattern = message.FindString(KN_NAME_TOWORKERS, 0);
  if (pattern == nullptr) return true;
  for (int32 i = 1; pattern != nullptr; pattern = message.FindString(KN_NAME_TOWORKERS, i++))
    if (DoesWildcardMatch(pattern, workerName)) return true;
  return false;
}

bool KNWildPathSorter::ParsePath(const char* path, const KNNodeSpec& spec, bool towardParent) {
  char component[kComponentBufferSize];
  for (const char* value = NormalizePath(path); value[0] != '\0';
       value = NormalizePath(value + 1)) {
    GetFirstPartOfPath(value, component, sizeof(component));
    if (component[0] != '\0')
      return towardParent ? strcmp(component, "..") == 0
                          : DoesWildcardMatch(component, spec.GetNodeName());
    // The value begins with '/': below the root it leads up first; at the
    // root a lone "/" is the root itself, and a doubled slash counts as one.
    if (!IsAtRoot()) return towardParent;
    if (value[1] == '\0') return false;
  }
  return false;
}

void KNWildPathSorter::GetFirstPartOfPath(const char* path, char* out, int size) const {
  if (size <= 0) return;
  const char* slash = strchr(path, '/');
  size_t length = slash != nullptr ? static_cast<size_t>(slash - path) : strlen(path);
  if (length > static_cast<size_t>(size - 1)) length = size - 1;
  memcpy(out, path, length);
  out[length] = '\0';
}

bool KNWildPathSorter::DoesWildcardMatch(const char* pattern, const char* name) {
  if (IsLiteralPattern(pattern)) return strcmp(pattern, name) == 0;
  if (MatchesEverything(pattern)) return true;
  if (!matcherCompiled || strcmp(matcher->GetSimpleExpression(), pattern) != 0) {
    matcherCompiled = matcher->SetSimpleExpression(pattern);
    if (!matcherCompiled) {
      Report("Couldn't compile regular expression!\n");
      return false;
    }
  }
  return matcher->Match(name);
}

bool KNWildPathSorter::IsAtRoot() const {
  const char* path = GetNodePath();
  return path != nullptr && strcmp(path, "/") == 0;
}

void KNWildPathSorter::Report(const char* fmt, ...) const {
  char line[128];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  if (knNode* node = getNode())
    knHostDebugLine(node, line);
  else
    fputs(line, stdout);
}

void KNWildPathSorter::_KNWildPathSorter1() {}
void KNWildPathSorter::_KNWildPathSorter2() {}
void KNWildPathSorter::_KNWildPathSorter3() {}
void KNWildPathSorter::_KNWildPathSorter4() {}
