#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "table/filter/filter_serializer.h"
#include "tests/table/filter/support.h"

namespace vekt::fs {
namespace {

using Errors = std::vector<std::string>;

// F1 to F4 are PageFilter(1) to PageFilter(4), shown as P1 to P4.
std::string Expand(std::string text) {
  for (char n = '1'; n <= '4'; ++n) {
    for (size_t at; (at = text.find(std::string("F") + n)) != std::string::npos;) {
      text.replace(at, 2, std::string("PageFilter(") + n + ")");
    }
  }
  return text;
}

TEST(FilterParser, BindsAsTheGrammarSays) {
  const struct {
    const char* text;
    const char* shape;
  } kCases[] = {
      {"F1", "P1"},
      {"F1 AND F2 AND F3", "ALL[P1,P2,P3]"},
      {"F1 OR F2 OR F3 OR F4", "ONE[P1,P2,P3,P4]"},
      {"F1 OR F2 AND F3", "ONE[P1,ALL[P2,P3]]"},
      {"(F1 OR F2 AND F3)", "ONE[P1,ALL[P2,P3]]"},
      {"F1 AND F2 OR F3 AND F4", "ONE[ALL[P1,P2],ALL[P3,P4]]"},
      {"F1 OR F2 AND F3 OR F4", "ONE[P1,ALL[P2,P3],P4]"},
      {"F1 AND F2 AND F3 OR F4", "ONE[ALL[P1,P2,P3],P4]"},
      {"(F1 OR F2) OR F3", "ONE[ONE[P1,P2],P3]"},
      {"F1 AND (F2 OR F3)", "ALL[P1,ONE[P2,P3]]"},
      {"F1 AND (F2) OR F3", "ONE[ALL[P1,P2],P3]"},
      {"SKIP F1 AND F2", "ALL[SKIP(P1),P2]"},
      {"F1 AND SKIP F2 OR F3", "ONE[ALL[P1,SKIP(P2)],P3]"},
      {"WHILE SKIP F1", "WHILE(SKIP(P1))"},
      {"SKIP(F1 OR F2)", "SKIP(ONE[P1,P2])"},
      {"(SKIP F1)", "SKIP(P1)"},
      {"(F1 AND F2", "ALL[P1,P2]"},
      {"((F1", "P1"},
      {"F1 F2", "P2"},
      {"F1 AND F2 F3", "ALL[P2,P3]"},
      {"(((F1)))", "P1"},
      {"\tF1\t \t", "P1"},
      {"(F1)OR(F2)", "ONE[P1,P2]"},
      {"F1 OR(SKIP(F2))", "ONE[P1,SKIP(P2)]"},
      {"PrefixFilter('a AND b')", "e560ec58"},
      {"PrefixFilter('a)b') OR F1", "ONE[e560ec58,P1]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CompiledShape(Expand(c.text)), c.shape);
  }
}

TEST(FilterParser, RefusesWhatTheGrammarDoesNot) {
  const struct {
    const char* text;
    std::optional<std::string> shape;
    Errors errors;
  } kCases[] = {
      {"", std::nullopt, {}},
      {" \t  ", std::nullopt, {}},
      {"( ()) ", std::nullopt, {}},
      // A keyword needs a blank or a parenthesis on either side, and one more byte after it.
      {"F1 \tAND F2", std::nullopt, {"Invalid filter name 'AND'", "Error extracting filter 15"}},
      {"F1 AND\tF2", std::nullopt, {"Invalid filter name 'AND'", "Error extracting filter 14"}},
      {"F1 and F2", std::nullopt, {"Invalid filter name 'and'", "Error extracting filter 14"}},
      {"F1 Or F2", std::nullopt, {"Invalid filter name 'Or'", "Error extracting filter 14"}},
      {"AND F1", std::nullopt, {"Invalid filter name 'AND'", "Error extracting filter 0"}},
      {"(AND F1)", std::nullopt, {"Invalid filter name 'AND'", "Error extracting filter 1"}},
      {"F1 AND", std::nullopt, {"Invalid filter format", "Error extracting filter 14"}},
      {"F1 AND ", std::nullopt, {"Incorrect input string - an AND needs two filters - last one"}},
      {"F1 OR ", std::nullopt, {"Incorrect input string - an OR needs two filters - last one"}},
      {"F1 AND AND F2",
       std::nullopt,
       {"Incorrect input string - an AND needs two filters - last one"}},
      {"SKIP ", std::nullopt, {"Incorrect input string - a SKIP wraps a filter"}},
      {"(WHILE )", std::nullopt, {"Incorrect input string - a WHILE wraps a filter"}},
      {"F1 WHILE ", "WHILE(P1)", {}},  // It takes the filter before it when none follows.
      {"F1)", std::nullopt, {}},
      {"F1 AND F2)", std::nullopt, {"Mismatched parenthesis"}},
      {"(", std::nullopt, {"Incorrect Filter String"}},
      {"PrefixFilter('a)b", std::nullopt, {"Invalid filter format", "Error extracting filter 0"}},
      {"PrefixFilter(a)b') OR F1",
       std::nullopt,
       {"Invalid filter format", "Error extracting filter 15"}},
      // Of filters side by side the last one counts.
      {"F1 F2", "P2", {"Stack still has 1 - ", " 0: PageFilter"}},
      {"F1 PrefixFilter('x')F3",
       "P3",
       {"Stack still has 2 - ", " 0: PrefixFilter", " 1: PageFilter"}},
      {"SKIP F1 F2", "SKIP(P2)", {"Stack still has 1 - ", " 0: PageFilter"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    TracedErrors errors;
    EXPECT_EQ(CompiledShape(Expand(c.text)), c.shape);
    EXPECT_EQ(errors.Take(), c.errors);
  }
}

// A model of the parse, over tokens rather than text: the operators' ranks, runs of one operator
// as one list, the prefix operators taking the filter on top, a parenthesis left open closed at
// the end, and the last of the filters side by side.
enum class Kind { kCall, kAnd, kOr, kSkip, kWhile, kOpen, kClose };

int Rank(Kind kind) { return kind == Kind::kOr ? 3 : kind == Kind::kAnd ? 2 : 1; }

std::optional<std::string> Model(const std::vector<Kind>& tokens,
                                 const std::vector<std::string>& calls) {
  std::vector<Kind> operators;
  std::vector<std::string> filters;
  size_t nextCall = 0;
  const auto reduce = [&]() -> bool {
    const Kind top = operators.back();
    if (top == Kind::kOpen) {
      operators.pop_back();
      return !filters.empty();
    }
    if (top == Kind::kSkip || top == Kind::kWhile) {
      operators.pop_back();
      if (filters.empty()) return false;
      filters.back() = (top == Kind::kSkip ? "SKIP(" : "WHILE(") + filters.back() + ")";
      return true;
    }
    size_t run = 0;
    while (run < operators.size() && operators[operators.size() - 1 - run] == top) ++run;
    if (filters.size() < run + 1) return false;
    operators.resize(operators.size() - run);
    std::string list = top == Kind::kAnd ? "ALL[" : "ONE[";
    for (size_t i = filters.size() - run - 1; i < filters.size(); ++i) {
      list += filters[i] + (i + 1 < filters.size() ? "," : "]");
    }
    filters.resize(filters.size() - run - 1);
    filters.push_back(list);
    return true;
  };
  for (const Kind token : tokens) {
    switch (token) {
      case Kind::kCall:
        filters.push_back(calls[nextCall++]);
        break;
      case Kind::kOpen:
        operators.push_back(token);
        break;
      case Kind::kClose:
        if (operators.empty()) return std::nullopt;
        while (operators.back() != Kind::kOpen) {
          if (!reduce() || operators.empty()) return std::nullopt;
        }
        operators.pop_back();
        break;
      default:
        while (!operators.empty() && operators.back() != Kind::kOpen &&
               Rank(operators.back()) < Rank(token)) {
          if (!reduce()) return std::nullopt;
        }
        operators.push_back(token);
    }
  }
  while (!operators.empty()) {
    if (!reduce()) return std::nullopt;
  }
  if (filters.empty()) return std::nullopt;
  return filters.back();
}

// Random token strings written out with random blanks, tabs, forms of calls and, now and then, a
// keyword in the wrong case. A keyword that its neighbours hide is no keyword, and the text is
// refused; otherwise the compiled tree is the model's.
TEST(FilterParser, AgreesWithAModelOnRandomExpressions) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto pick = [&](auto... choices) {
    const std::string options[] = {choices...};
    return options[random() % sizeof...(choices)];
  };
  const Kind kKinds[] = {Kind::kCall, Kind::kCall, Kind::kCall,  Kind::kCall, Kind::kAnd,
                         Kind::kAnd,  Kind::kOr,   Kind::kOr,    Kind::kSkip, Kind::kWhile,
                         Kind::kOpen, Kind::kOpen, Kind::kClose, Kind::kClose};
  int accepted = 0;
  for (int round = 0; round < 50000; ++round) {
    std::vector<Kind> tokens(random() % 13);
    std::vector<std::string> calls;
    std::string text;
    bool hidden = false;
    for (Kind& token : tokens) {
      token = kKinds[random() % std::size(kKinds)];
      text += pick("", " ", " ", " ", "  ", "\t", " \t");
      if (token == Kind::kCall) {
        const int n = static_cast<int>(calls.size()) + 1;
        if (random() % 6 == 0) {
          text += "PrefixFilter('a AND (b'' OR c)')";
          calls.push_back("e560ec58");
        } else {
          const std::string page = std::to_string(n);
          text += pick("PageFilter(" + page + ")", "PageFilter (" + page + ")",
                       "PageFilter( '" + page + "' )", "PageFilter(\t" + page + " )");
          calls.push_back("P" + std::to_string(n));
        }
        continue;
      }
      if (token == Kind::kOpen || token == Kind::kClose) {
        text += token == Kind::kOpen ? "(" : ")";
        continue;
      }
      std::string word = token == Kind::kAnd    ? "AND"
                         : token == Kind::kOr   ? "OR"
                         : token == Kind::kSkip ? "SKIP"
                                                : "WHILE";
      const bool mangled = random() % 12 == 0;
      if (mangled) word[random() % word.size()] += 'a' - 'A';
      text += word;
      hidden |= mangled;
    }
    // Whether each keyword still reads as one, now that its neighbours are known.
    size_t scan = 0;
    for (const Kind token : tokens) {
      while (text[scan] == ' ' || text[scan] == '\t') ++scan;
      if (token == Kind::kCall) {
        scan = text.find(text.compare(scan, 6, "Prefix") == 0 ? "')" : ")", scan) +
               (text.compare(scan, 6, "Prefix") == 0 ? 2 : 1);
        continue;
      }
      if (token == Kind::kOpen || token == Kind::kClose) {
        ++scan;
        continue;
      }
      const size_t length = token == Kind::kAnd    ? 3
                            : token == Kind::kOr   ? 2
                            : token == Kind::kSkip ? 4
                                                   : 5;
      const bool prefix = token == Kind::kSkip || token == Kind::kWhile;
      const char before = scan == 0 ? '\0' : text[scan - 1];
      const bool readable =
          scan + length < text.size() &&
          (text[scan + length] == ' ' || text[scan + length] == '(') &&
          (scan == 0 ? prefix : before == ' ' || before == ')' || (prefix && before == '('));
      hidden |= !readable;
      scan += length;
    }
    SCOPED_TRACE(text);
    const std::optional<std::string> expected = hidden ? std::nullopt : Model(tokens, calls);
    ASSERT_EQ(CompiledShape(text), expected);
    accepted += expected.has_value();
  }
  // The draw reaches both outcomes often.
  EXPECT_GT(accepted, 2500);
  EXPECT_LT(accepted, 45000);
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// One bound, 100 levels, holds for every kind of nesting: open parentheses, AND and OR groups,
// SKIP and WHILE. Each compound level is a frame of the build and of the destructors, so a text
// of any depth must be refused before it can exhaust the stack. Width is not limited.
TEST(FilterParser, NestsAtMostAHundredLevels) {
  const std::string kTreeTooDeep = "Incorrect input string - filters nested more than 100 deep";
  const std::string kParensTooDeep =
      "Incorrect input string - parentheses nested more than 100 deep";
  EXPECT_EQ(CompiledShape(Expand(Repeat("SKIP ", 100) + "F1")).value_or("").size(),
            std::string("SKIP()").size() * 100 + 2);
  EXPECT_EQ(CompiledShape(Expand(Repeat("(", 100) + "F1" + Repeat(")", 100))), "P1");
  constexpr size_t kMillion = 1000000;
  const std::string f = "PageFilter(1)";
  const auto groups = [&](std::string_view open, size_t levels) {
    return Repeat(open, levels) + f + Repeat(")", levels);
  };
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } kCases[] = {
      {Repeat("SKIP ", 101) + f, kTreeTooDeep},
      {Repeat("WHILE ", kMillion) + f, kTreeTooDeep},
      {Repeat("SKIP (PageFilter(1) OR ", 50) + "SKIP PageFilter(1)", kTreeTooDeep},
      {groups("(PageFilter(1) AND ", 100), ""},
      {groups("(PageFilter(1) AND ", 101), kParensTooDeep},
      {groups("(PageFilter(1) AND ", kMillion), kParensTooDeep},
      {groups("(PageFilter(1) OR ", 100), ""},
      {groups("(PageFilter(1) OR ", 101), kParensTooDeep},
      {Repeat("(PageFilter(1) AND (PageFilter(1) OR ", kMillion / 2) + f +
           Repeat("))", kMillion / 2),
       kParensTooDeep},
      {Repeat("SKIP WHILE ", kMillion / 2) + f, kTreeTooDeep},
      {groups("(", 100), ""},
      {groups("(", 101), kParensTooDeep},
      {groups("(", kMillion), kParensTooDeep},
      {Repeat("(", 100) + f, ""},
      {Repeat("(", kMillion) + f, kParensTooDeep},
      {groups("SKIP (", 100), ""},
      {groups("SKIP (", 101), kParensTooDeep},
      {groups("WHILE (", kMillion), kParensTooDeep},
      // Parentheses that close before the next ones open do not add up.
      {Repeat("(" + f + ") OR ", kMillion) + f, ""},
      {Repeat(Repeat("(", 100) + f + Repeat(")", 100) + " AND ", 1000) + f, ""},
      {Repeat("PageFilter(1) OR ", kMillion) + f, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 48) + " (" + std::to_string(c.text.size()) + " bytes)");
    TracedErrors errors;
    EXPECT_EQ(Compile(c.text).has_value(), c.error.empty());
    EXPECT_EQ(errors.Take(), c.error.empty() ? Errors{} : Errors{c.error});
  }
}

// A call's arguments hold no calls: the first parenthesis that is not quoted ends the outer one,
// and the next ")" closes nothing, which refuses the text without a trace, at any depth.
TEST(FilterParser, NestsNoCallInsideACall) {
  for (const size_t levels : {size_t{2}, size_t{1000000}}) {
    SCOPED_TRACE(levels);
    TracedErrors errors;
    EXPECT_FALSE(
        Compile(Repeat("PrefixFilter(", levels) + "'a'" + Repeat(")", levels)).has_value());
    EXPECT_EQ(errors.Take(), Errors{});
  }
}

// Texts that end where a reader would look one byte further: in a quote, a name or a comparator.
// Each lies alone on the heap, so that a sanitizer sees any read past it; and what lies behind it
// in memory changes nothing.
TEST(FilterParser, ReadsNothingPastTheText) {
  const char* kTexts[] = {
      "PrefixFilter('a",   "PrefixFilter('a''",       "PrefixFilter(a",
      "Prefixfilter",      "PageFilter(1) AND",       "PageFilter(1) SKIP",
      "RowFilter(=, abc)", "RowFilter(=, 'binary:",   "RowFilter(=, 'binary:ab')",
      "ValueFilter(=>,",   "FuzzyRowFilter('a', '')",
  };
  // Every record formats its arguments.
  TraceCapture capture;
  GT().SetLevel(Module::LibHbaseApi, TraceLevel::Debug);
  for (const std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    for (size_t len = 0; len <= text.size(); ++len) {
      const auto copy = std::make_unique<char[]>(len);
      std::copy_n(text.data(), len, copy.get());
      FilterSerializer alone(copy.get(), static_cast<uint32_t>(len));
      const std::string followed = std::string(text.substr(0, len)) + "') OR PageFilter(1)";
      FilterSerializer before(followed.data(), static_cast<uint32_t>(len));
      const FilterMsg* message = alone.parseFilter();
      const FilterMsg* expected = before.parseFilter();
      ASSERT_EQ(message != nullptr, expected != nullptr) << len;
      if (message != nullptr) {
        EXPECT_EQ(message->SerializeAsString(), expected->SerializeAsString());
      }
    }
  }
  GT().SetLevel(Module::LibHbaseApi, TraceLevel::Err);
}

// Parses share nothing but constant tables.
TEST(FilterParser, ParsesRunSideBySide) {
  const std::string text = Expand("SKIP (F1 OR F2) AND WHILE F3");
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        failures += CompiledShape(text) != "ALL[SKIP(ONE[P1,P2]),WHILE(P3)]";
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vekt::fs
