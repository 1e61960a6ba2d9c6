/*
 * Checks how simple wildcard expressions become basic regular expressions and which strings they
 * match, and how compiled patterns are shared through a cache. One table of expression, text and
 * verdict is run with a fresh matcher for each row, with a single matcher set again and again, and
 * from several threads at once. The other tests cover the state a matcher is left in after a
 * change of case setting, a null, or a pattern that does not compile.
 */
#include <KNStringMatcher.h>
#include <knRegexCache.h>

#include <gtest/gtest.h>

#include <regex.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(KNStringMatcher, TranslatesSimpleExpressions) {
  struct Case {
    const char* simple;
    const char* regular;
  };
  // The group keeps both anchors on every alternative: without it, a,b would become ^a\|b$ and
  // match ab. A backslash escapes only a comma, star or question mark right after it and is
  // otherwise literal, so in \\* the first is literal and the second escapes the star. Plus,
  // braces and plain parentheses are ordinary in basic syntax and pass through unchanged.
  const Case cases[] = {
      {"", R"(^\(\)$)"},
      {"name", R"(^\(name\)$)"},
      {"*", R"(^\(.*\)$)"},
      {"a?c", R"(^\(a.c\)$)"},
      {"a,b", R"(^\(a\|b\)$)"},
      {".[]", R"(^\(\.\[\]\)$)"},
      {R"(a\,b)", R"(^\(a,b\)$)"},
      {R"(\*)", R"(^\(\*\)$)"},
      {R"(\?)", R"(^\(?\)$)"},
      {R"(\a)", R"(^\(\\a\)$)"},
      {R"(\.)", R"(^\(\\\.\)$)"},
      {R"(a\)", R"(^\(a\\\)$)"},
      {R"(\\)", R"(^\(\\\\\)$)"},
      {R"(\\*)", R"(^\(\\\*\)$)"},
      {"^a$", R"(^\(^a$\)$)"},
      {"a b(c){2}+|", R"(^\(a b(c){2}+|\)$)"},
      {"*.*,[x]", R"(^\(.*\..*\|\[x\]\)$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simple);
    KNStringMatcher matcher;
    EXPECT_TRUE(matcher.SetSimpleExpression(c.simple));
    EXPECT_STREQ(matcher.GetSimpleExpression(), c.simple);
    EXPECT_STREQ(matcher.GetRegularExpression(), c.regular);
  }
}

struct MatchCase {
  const char* simple;
  const char* text;
  bool matches;
};

// A lone comma makes two empty alternatives and so matches the empty string. At the edges of an
// alternative ^ and $ stay anchors, while in a^b the sign stands for itself. No text may be # plus
// a number, since the threaded test adds such an alternative to these expressions.
const MatchCase kMatchCases[] = {
    {"*", "", true},
    {"*", "anything at all", true},
    {"a*", "a", true},
    {"a*", "abc", true},
    {"a*", "ba", false},
    {"b", "abc", false},
    {"b", "b", true},
    {"a?c", "abc", true},
    {"a?c", "ac", false},
    {"a?c", "abbc", false},
    {"a,b", "a", true},
    {"a,b", "b", true},
    {"a,b", "ab", false},
    {"a,b", "a,b", false},
    {"wo*,x", "worker", true},
    {"wo*,x", "x", true},
    {"wo*,x", "xworker", false},
    {R"(a\,b)", "a,b", true},
    {R"(a\,b)", "a", false},
    {R"(a\,b)", "b", false},
    {R"(\*)", "*", true},
    {R"(\*)", "x", false},
    {R"(a\*)", "a*", true},
    {R"(a\*)", "ab", false},
    {R"(\?)", "?", true},
    {R"(\?)", "x", false},
    {R"(\a)", R"(\a)", true},
    {R"(\a)", "a", false},
    {R"(a\)", R"(a\)", true},
    {R"(\\)", R"(\\)", true},
    {R"(\\)", R"(\)", false},
    {".", ".", true},
    {".", "a", false},
    {"a.b", "a.b", true},
    {"a.b", "axb", false},
    {"[ab]", "[ab]", true},
    {"[ab]", "a", false},
    {"x]", "x]", true},
    {"", "", true},
    {"", "a", false},
    {",", "", true},
    {"a,*", "zzz", true},
    {"(x)", "(x)", true},
    {"x+", "x+", true},
    {"x+", "xx", false},
    {"^a", "a", true},
    {"^a", "^a", false},
    {"a$", "a", true},
    {"x,^y$", "y", true},
    {"a^b", "a^b", true},
    {"Case", "case", false},
};

TEST(KNStringMatcher, MatchesWholeStringsOnly) {
  for (const MatchCase& c : kMatchCases) {
    KNStringMatcher matcher;
    ASSERT_TRUE(matcher.SetSimpleExpression(c.simple)) << c.simple;
    EXPECT_EQ(matcher.Match(c.text), c.matches) << '"' << c.simple << "\" on \"" << c.text << '"';
  }
}

TEST(KNStringMatcher, OneMatcherSetAnewBeforeEachMatch) {
  // The sorters' way: one matcher, a new expression before every test.
  KNStringMatcher matcher;
  for (int round = 0; round < 3; round++) {
    for (const MatchCase& c : kMatchCases) {
      ASSERT_TRUE(matcher.SetSimpleExpression(c.simple));
      EXPECT_EQ(matcher.Match(c.text), c.matches)
          << '"' << c.simple << "\" on \"" << c.text << "\", round " << round;
    }
  }
}

TEST(KNStringMatcher, CaseInsensitiveStillMatchesWholeStrings) {
  KNStringMatcher matcher;
  ASSERT_TRUE(matcher.SetSimpleExpression("Work*,node"));
  EXPECT_FALSE(matcher.Match("worker"));
  EXPECT_FALSE(matcher.Match("NODE"));

  // The new setting takes effect at once on the expression already set, and leaves both stored
  // texts as they were.
  matcher.SetCaseSensitivity(false);
  EXPECT_STREQ(matcher.GetSimpleExpression(), "Work*,node");
  EXPECT_STREQ(matcher.GetRegularExpression(), R"(^\(Work.*\|node\)$)");
  EXPECT_TRUE(matcher.Match("worker"));
  EXPECT_TRUE(matcher.Match("NODE"));
  EXPECT_FALSE(matcher.Match("my worker"));
  EXPECT_FALSE(matcher.Match("NODES"));

  // The setting holds for expressions set later, and can be undone.
  ASSERT_TRUE(matcher.SetSimpleExpression("abc"));
  EXPECT_TRUE(matcher.Match("ABC"));
  matcher.SetCaseSensitivity(true);
  EXPECT_FALSE(matcher.Match("ABC"));
  EXPECT_TRUE(matcher.Match("abc"));
}

TEST(KNStringMatcher, CaseSettingsDoNotShareACompiledPattern) {
  // The case-blind matcher has to be set first: with a cache keyed by text alone, the strict one
  // would then be handed the same compiled pattern and match SHARED.
  KNStringMatcher blind;
  blind.SetCaseSensitivity(false);
  ASSERT_TRUE(blind.SetSimpleExpression("shared"));
  KNStringMatcher strict;
  ASSERT_TRUE(strict.SetSimpleExpression("shared"));
  EXPECT_TRUE(blind.Match("SHARED"));
  EXPECT_FALSE(strict.Match("SHARED"));
}

TEST(KNStringMatcher, RegularExpressionsAreUsedAsGiven) {
  KNStringMatcher matcher;
  ASSERT_TRUE(matcher.SetSimpleExpression("a*"));
  // False keeps the simple expression beside the new regular one, though the two no longer agree;
  // true, further down, drops it and its getter returns null.
  ASSERT_TRUE(matcher.SetRegularExpression("b", false));
  EXPECT_STREQ(matcher.GetSimpleExpression(), "a*");
  EXPECT_STREQ(matcher.GetRegularExpression(), "b");
  // Unanchored: it matches anywhere in the text.
  EXPECT_TRUE(matcher.Match("abc"));
  EXPECT_FALSE(matcher.Match("a"));

  // Setting the kept simple expression again translates it again.
  ASSERT_TRUE(matcher.SetSimpleExpression("a*"));
  EXPECT_STREQ(matcher.GetRegularExpression(), R"(^\(a.*\)$)");
  EXPECT_TRUE(matcher.Match("a"));
  ASSERT_TRUE(matcher.SetRegularExpression("b", false));

  ASSERT_TRUE(matcher.SetRegularExpression("^x\\{2\\}$", true));
  EXPECT_EQ(matcher.GetSimpleExpression(), nullptr);
  EXPECT_TRUE(matcher.Match("xx"));
  EXPECT_FALSE(matcher.Match("x"));
}

TEST(KNStringMatcher, NothingMatchesBeforeAnExpressionIsSet) {
  KNStringMatcher matcher;
  EXPECT_FALSE(matcher.Match(""));
  EXPECT_FALSE(matcher.Match("x"));
  EXPECT_EQ(matcher.GetSimpleExpression(), nullptr);
  EXPECT_EQ(matcher.GetRegularExpression(), nullptr);
  char message[64];
  matcher.GetErrorMessage(message, sizeof(message));
  EXPECT_STREQ(message, "couldn't allocate pattern");
  // The size counts the terminator: six bytes leave room for five letters.
  matcher.GetErrorMessage(message, 6);
  EXPECT_STREQ(message, "could");

  // Changing the case setting compiles nothing out of nothing.
  matcher.SetCaseSensitivity(false);
  EXPECT_FALSE(matcher.Match("x"));
}

TEST(KNStringMatcher, PatternThatDoesNotCompileMatchesNothing) {
  const char* broken = R"(a\(b)";
  // The expected text is taken from the C library itself, as its wording differs between
  // platforms. The pattern opens a group and never closes it, which regcomp refuses.
  regex_t reference;
  const int expectedStatus = regcomp(&reference, broken, 0);
  ASSERT_NE(expectedStatus, 0);
  char expected[128];
  regerror(expectedStatus, &reference, expected, sizeof(expected));

  KNStringMatcher matcher;
  // A working pattern is set first, to show that a failed one replaces it: if * were still in
  // force, both matches below would succeed.
  ASSERT_TRUE(matcher.SetSimpleExpression("*"));
  EXPECT_FALSE(matcher.SetRegularExpression(broken, true));
  EXPECT_STREQ(matcher.GetRegularExpression(), broken);
  EXPECT_FALSE(matcher.Match("a(b"));
  EXPECT_FALSE(matcher.Match(""));
  char message[128];
  matcher.GetErrorMessage(message, sizeof(message));
  EXPECT_STREQ(message, expected);
  matcher.GetErrorMessage(message, 4);
  EXPECT_EQ(std::string(message), std::string(expected).substr(0, 3));

  // A second attempt with the same broken text fails the same way.
  EXPECT_FALSE(matcher.SetRegularExpression(broken, true));
  EXPECT_FALSE(matcher.Match("a(b"));
  matcher.SetCaseSensitivity(false);
  EXPECT_FALSE(matcher.Match("a(b"));

  // A new expression brings the matcher back.
  ASSERT_TRUE(matcher.SetSimpleExpression("a(b"));
  EXPECT_TRUE(matcher.Match("a(b"));
  matcher.GetErrorMessage(message, sizeof(message));
  char success[128];
  regerror(0, &reference, success, sizeof(success));
  EXPECT_STREQ(message, success);
}

TEST(KNStringMatcher, NullExpressionsAndTextAreRefused) {
  KNStringMatcher matcher;
  ASSERT_TRUE(matcher.SetSimpleExpression("*"));
  // A null expression is refused and also discards the * set before it, leaving the matcher with
  // nothing to match by.
  EXPECT_FALSE(matcher.SetSimpleExpression(nullptr));
  EXPECT_FALSE(matcher.Match("x"));
  ASSERT_TRUE(matcher.SetSimpleExpression("*"));
  EXPECT_FALSE(matcher.Match(nullptr));
  EXPECT_FALSE(matcher.SetRegularExpression(nullptr, true));
  EXPECT_FALSE(matcher.Match("x"));
  char message[64];
  matcher.GetErrorMessage(message, sizeof(message));
  EXPECT_STREQ(message, "couldn't allocate pattern");
}

TEST(KNRegexCache, PatternSeenBeforeIsNotCompiledAgain) {
  // The results are held while their addresses are compared, so equal addresses mean one shared
  // object. The case flag is part of the key.
  auto first = knGetCompiledRegex("^\\(seen-before\\)$", true);
  auto again = knGetCompiledRegex("^\\(seen-before\\)$", true);
  auto otherCase = knGetCompiledRegex("^\\(seen-before\\)$", false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), otherCase.get());

  // A pattern that fails to compile is cached as well, with its error status, so asking again
  // returns the same failed object.
  auto broken = knGetCompiledRegex("\\(", true);
  ASSERT_NE(broken, nullptr);
  EXPECT_NE(broken->Status(), 0);
  EXPECT_EQ(knGetCompiledRegex("\\(", true).get(), broken.get());
}

TEST(KNRegexCache, IsBoundedAndEvictionSparesPatternsInUse) {
  KNStringMatcher holder;
  ASSERT_TRUE(holder.SetSimpleExpression("kept-in-use*"));
  // Only the address outlives this line, so the test itself does not keep the entry alive; early
  // is compared later but must not be dereferenced.
  const knCompiledRegex* early = knGetCompiledRegex("^\\(early\\)$", true).get();

  KNStringMatcher churn;
  // This count has to stay above the number of patterns the cache keeps, or the early entry would
  // survive and the address check below would fail.
  for (int i = 0; i < 5000; i++)
    ASSERT_TRUE(churn.SetSimpleExpression(("churn-" + std::to_string(i)).c_str()));

  // The early entry was dropped and compiles afresh; the held one still works.
  auto recompiled = knGetCompiledRegex("^\\(early\\)$", true);
  EXPECT_NE(recompiled.get(), early);
  EXPECT_EQ(recompiled->Execute("early"), 0);
  EXPECT_TRUE(holder.Match("kept-in-use, still"));
  EXPECT_FALSE(holder.Match("not kept"));
}

TEST(KNRegexCache, MatchersInManyThreadsAgree) {
  constexpr int kThreads = 4;
  // Threads only count failures here; the verdict comes after the join, which must happen before
  // this local goes out of scope.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &wrong] {
      KNStringMatcher matcher;
      for (int round = 0; round < 100; round++) {
        for (const MatchCase& c : kMatchCases) {
          // Some patterns are new to the cache in every round, so lookups
          // race with insertions and evictions.
          std::string fresh = "#" + std::to_string(t * 1000 + round) + "," + c.simple;
          const char* pattern = round % 2 == 0 ? c.simple : fresh.c_str();
          if (!matcher.SetSimpleExpression(pattern) || matcher.Match(c.text) != c.matches) wrong++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
