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
    : fRegularExpression(nullptr),
      fSimpleExpression(nullptr),
      fStatus(0),
      fCaseSensitive(true),
      fRegularIsTranslation(false) {}

KNStringMatcher::~KNStringMatcher() {
  free(fRegularExpression);
  free(fSimpleExpression);
}

bool KNStringMatcher::SetSimpleExpression(const char* expression) {
  // The routing path sets the same expression before every match.
  if (fRegularIsTranslation && expression != nullptr && fSimpleExpression != nullptr &&
      strcmp(expression, fSimpleExpression) == 0)
    return Compile();

  char* simple = copyString(expression);
  char* regular = simple != nullptr ? translateSimpleExpression(simple) : nullptr;
  free(fSimpleExpression);
  fSimpleExpression = simple;
  free(fRegularExpression);
  fRegularExpression = regular;
  fRegularIsTranslation = regular != nullptr;
  return Compile();
}

bool KNStringMatcher::SetRegularExpression(const char* expression, bool forgetSimple) {
  char* regular = copyString(expression);
  if (forgetSimple) {
    free(fSimpleExpression);
    fSimpleExpression = nullptr;
  }
  free(fRegularExpression);
  fRegularExpression = regular;
  fRegularIsTranslation = false;
  return Compile();
}

void KNStringMatcher::SetCaseSensitivity(bool sensitive) {
  fCaseSensitive = sensitive;
  if (fRegularExpression != nullptr) Compile();
}

bool KNStringMatcher::Compile() {
  if (fRegularExpression == nullptr) {
    // No expression given, or no memory to copy it.
    fCompiled.reset();
    fStatus = REG_ESPACE;
    return false;
  }
  // Keep what is compiled when it already fits.
  if (fCompiled == nullptr || !fCompiled->IsCompiledFrom(fRegularExpression, fCaseSensitive))
    fCompiled = knGetCompiledRegex(fRegularExpression, fCaseSensitive);
  if (fCompiled == nullptr) {
    fStatus = REG_ESPACE;
    return false;
  }
  fStatus = fCompiled->Status();
  if (fStatus != 0) {
    fCompiled.reset();
    return false;
  }
  return true;
}

bool KNStringMatcher::Match(const char* text) {
  if (fCompiled == nullptr || text == nullptr) return false;
  fStatus = fCompiled->Execute(text);
  return fStatus != REG_NOMATCH;
}

const char* KNStringMatcher::GetSimpleExpression() const { return fSimpleExpression; }

const char* KNStringMatcher::GetRegularExpression() const { return fRegularExpression; }

void KNStringMatcher::GetErrorMessage(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return;
  if (fRegularExpression != nullptr) {
    // The C library's texts depend on the code alone, not on the pattern.
    regerror(fStatus, nullptr, buffer, (size_t)size);
    return;
  }
  strncpy(buffer, "couldn't allocate pattern", (size_t)size - 1);
  buffer[size - 1] = '\0';
}
