// Compiled POSIX regular expressions (basic syntax), shared process-wide by
// pattern text and case setting so that a pattern seen before is never
// compiled again. A compiled expression is immutable and may be matched from
// several threads at once; the cache is safe from any thread.
#ifndef _KN_REGEX_CACHE_H
#define _KN_REGEX_CACHE_H

#include <SupportDefs.h>

#include <regex.h>
#include <memory>
#include <string>

class knCompiledRegex {
 public:
  // Compiles `pattern`; Status() tells whether that worked.
  knCompiledRegex(const char* pattern, bool caseSensitive);
  ~knCompiledRegex();

  knCompiledRegex(const knCompiledRegex&) = delete;
  knCompiledRegex& operator=(const knCompiledRegex&) = delete;

  // regcomp's result: 0 when compiled.
  int Status() const { return status; }
  bool IsCompiledFrom(const char* pattern, bool caseSensitive) const;
  // regexec's result for the whole of `text`, without sub-matches.
  int Execute(const char* text) const;

 private:
  // Constant after construction.
  const std::string compiledPattern;
  const bool compiledCaseSensitive;
  regex_t regex;  // valid only when status is 0
  int status;
};

// The compiled form of `pattern`, from the cache or compiled now (and kept);
// null only when memory runs out. Failed compilations are kept too, so a bad
// pattern costs its compilation once.
std::shared_ptr<const knCompiledRegex> knGetCompiledRegex(const char* pattern, bool caseSensitive);

#endif  // _KN_REGEX_CACHE_H
