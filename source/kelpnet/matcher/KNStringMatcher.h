// KNStringMatcher: decides whether a whole string matches a simple expression
// (wildcards '*' and '?', ',' between alternatives) or a POSIX basic regular
// expression. Owns copies of the expressions it is given. One thread at a
// time per matcher; any number of matchers may run in parallel.
#ifndef _KN_STRING_MATCHER_H
#define _KN_STRING_MATCHER_H

#include <SupportDefs.h>

#include <memory>

class knCompiledRegex;

class KNStringMatcher {
 public:
  // No expression, nothing compiled, status 0, case-sensitive.
  KNStringMatcher();
  ~KNStringMatcher();

  KNStringMatcher(const KNStringMatcher&) = delete;
  KNStringMatcher& operator=(const KNStringMatcher&) = delete;

  // Translates the simple expression into a regular expression anchored at
  // both ends and compiles it. False when it does not compile; the matcher
  // then matches nothing until a new expression is set.
  bool SetSimpleExpression(const char* expression);
  // Compiles `expression` as it stands; `forgetSimple` also drops the simple
  // expression. Results as above.
  bool SetRegularExpression(const char* expression, bool forgetSimple = true);
  // Compiles the held regular expression again under the new setting.
  void SetCaseSensitivity(bool sensitive);

  // False without a compiled pattern; otherwise whether `text` matches.
  bool Match(const char* text);

  // The stored texts, or null; the matcher keeps them.
  const char* GetSimpleExpression() const;
  const char* GetRegularExpression() const;
  // The reason for the last status, cut to `size` - 1 bytes and terminated.
  void GetErrorMessage(char* buffer, int size) const;

 private:
  bool Compile();

  char* regularExpression;  // malloc'ed, or null
  char* simpleExpression;   // malloc'ed, or null
  // Shared with every matcher that compiled the same text the same way.
  std::shared_ptr<const knCompiledRegex> compiled;
  int32 status;
  bool caseSensitive;
  // The regular expression is the translation of the simple one.
  bool regularIsTranslation;
};

#endif  // _KN_STRING_MATCHER_H
