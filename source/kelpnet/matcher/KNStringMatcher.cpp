#include "KNStringMatcher.h"

#include <regex.h>
#include <cstdlib>
#include <cstring>

#include "knRegexCache.h"

namespace {

// "^\(" + translation + "\)$" and the terminator.
constexpr size_t kFrameSize = 7;

char* copyString(const char* string) { return string != nullptr ? strdup(string) : nullptr; }

// Each character grows by at most one byte in translation, and only these
// ones do.
size_t translationSize(const char* simple) {
  size_t size = strlen(simple) + kFrameSize;
  for (const char* c = simple; *c != '\0'; c++) {
    if (strchr("*,.[\\]", *c) != nullptr) size++;
  }
  return size;
}

// The regular expression that matches exactly the whole strings the simple
// expression describes. Null when memory runs out.
char* translateSimpleExpression(const char* simple) {
  char* regular = static_cast<char*>(malloc(translationSize(simple)));
  if (regular == nullptr) return nullptr;
  char* out = regular;
  auto put = [&out](const char* text) {
    size_t length = strlen(text);
    memcpy(out, text, length);
    out += length;
  };

  put("^\\(");
  for (const char* c = simple; *c != '\0'; c++) {
    switch (*c) {
      case '*':
        put(".*");
        break;
      case '?':
        put(".");
        break;
      case ',':
        put("\\|");
        break;
      case '.':
        put("\\.");
        break;
      case '[':
        put("\\[");
        break;
      case ']':
        put("\\]");
        break;
      case '\\':
        if (c[1] == ',') {
          put(",");
          c++;
        } else if (c[1] == '*') {
          put("\\*");
          c++;
        } else if (c[1] == '?') {
          // A plain question mark is a literal in the basic syntax.
          put("?");
          c++;
        } else {
          put("\\\\");
        }
        break;
      default:
        *out++ = *c;
        break;
    }
  }
  put("\\)$");
  *out = '\0';
  return regular;
}

}  // namespace

KNStringMatcher::KNStringMatcher()
    : regularExpression(nullptr),
      simpleExpression(nullptr),
      status(0),
      caseSensitive(true),
      regularIsTranslation(false) {}

KNStringMatcher::~KNStringMatcher() {
  free(regularExpression);
  free(simpleExpression);
}

bool KNStringMatcher::SetSimpleExpression(const char* expression) {
  // The routing path sets the same expression before every match.
  if (regularIsTranslation && expression != nullptr && simpleExpression != nullptr &&
      strcmp(expression, simpleExpression) == 0)
    return Compile();

  char* simple = copyString(expression);
  char* regular = simple != nullptr ? translateSimpleExpression(simple) : nullptr;
  free(simpleExpression);
  simpleExpression = simple;
  free(regularExpression);
  regularExpression = regular;
  regularIsTranslation = regular != nullptr;
  return Compile();
}

bool KNStringMatcher::SetRegularExpression(const char* expression, bool forgetSimple) {
  char* regular = copyString(expression);
  if (forgetSimple) {
    free(simpleExpression);
    simpleExpression = nullptr;
  }
  free(regularExpression);
  regularExpression = regular;
  regularIsTranslation = false;
  return Compile();
}

void KNStringMatcher::SetCaseSensitivity(bool sensitive) {
  caseSensitive = sensitive;
  if (regularExpression != nullptr) Compile();
}

bool KNStringMatcher::Compile() {
  if (regularExpression == nullptr) {
    // No expression given, or no memory to copy it.
    compiled.reset();
    status = REG_ESPACE;
    return false;
  }
  // Keep what is compiled when it already fits.
  if (compiled == nullptr || !compiled->IsCompiledFrom(regularExpression, caseSensitive))
    compiled = knGetCompiledRegex(regularExpression, caseSensitive);
  if (compiled == nullptr) {
    status = REG_ESPACE;
    return false;
  }
  status = compiled->Status();
  if (status != 0) {
    compiled.reset();
    return false;
  }
  return true;
}

bool KNStringMatcher::Match(const char* text) {
  if (compiled == nullptr || text == nullptr) return false;
  status = compiled->Execute(text);
  return status != REG_NOMATCH;
}

const char* KNStringMatcher::GetSimpleExpression() const { return simpleExpression; }

const char* KNStringMatcher::GetRegularExpression() const { return regularExpression; }

void KNStringMatcher::GetErrorMessage(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return;
  if (regularExpression != nullptr) {
    // The C library's texts depend on the code alone, not on the pattern.
    regerror(status, nullptr, buffer, (size_t)size);
    return;
  }
  strncpy(buffer, "couldn't allocate pattern", (size_t)size - 1);
  buffer[size - 1] = '\0';
}
