/*
 * Tests the conversion of permission expressions between typed infix text and the stored postfix
 * form, and the token list parsed from the latter. Tables of cases fix the exact texts, limits and
 * error messages. Two randomized tests go further: one compares truth tables across repeated
 * conversions, the other feeds in noise and checks that converter and validator agree. Both use
 * fixed seeds, so a failure comes back on the next run.
 */
#include <gmock/gmock.h>

#include <memory>
#include <random>

#include "security/ace/ace_token_list.h"
#include "security/ace/ace_utils.h"

namespace vekt::fs {
namespace {

// In the stored form an operator follows its operands and units are resolved: 1d is 86400 seconds
// and 4g is 4 * 2^30 bytes. Leading zeros survive in the stored form but not in the shown one.
TEST(Ace, ConvertsBothWays) {
  const struct {
    const char *typed, *stored, *shown;
  } kCases[] = {
      {"p", "p", "p"},
      {"u: ro\tot & g:root", " u:0 g:0 &", "(u:root & g:root)"},
      {"u:03000000000", " u:03000000000", "u:3000000000"},
      {"m:1d|a:+30s|s:4g", " m:86400 a:30 | s:4294967296 |", "((m:86400 | a:30) | s:4294967296)"},
      {"!(r:12 | r:ad-min_1) & !s:10k", " r:12 r:ad-min_1 | ! s:10240 ! &",
       "(!(r:12 | r:ad-min_1) & !s:10240)"},
      {"!!r:a", " r:a ! !", "!!r:a"},
  };
  for (const auto& c : kCases) {
    std::string text;
    EXPECT_EQ(AceUtils::ToPostFix(c.typed, &text), 0) << c.typed;
    EXPECT_EQ(text, c.stored);
    // Starts from the expected text, not from the result above, so each direction is checked by
    // itself.
    EXPECT_EQ(AceUtils::ToInfix(c.stored, &text), 0);
    EXPECT_EQ(text, c.shown);
  }
}

TEST(Ace, SaysWhyATextIsRefused) {
  const struct {
    std::string typed;
    const char* reason;
    // Only the unknown user and group override this.
    int err = EINVAL;
  } kCases[] = {
      {"", "Invalid inFix string"},
      {" p", "'p' to be by itself"},
      {"x:1", "start with one of"},
      {"u1", "Expected ':'"},
      {"u:", "to follow ':'"},
      {"u:no-such-user", "uid for user: no-such-user\ncheckExpression failed\n", ENOENT},
      {"g:" + std::string(5000, 'x'), "gid for group", ENOENT},
      {"a:5", "end of atime"},
      {"s:10", "end of size"},
      {"r:a.b", "role names char: ."},
      {"u:1 & g:2 | u:3", "index: 10 op: |"},
      {"u:1 & (", "ended with operator index: 7"},
      {"(u:1", "Mismatched parentheses index: 4"},
      {"u:1)", "Mismatched parenthesies index: 3"},
      {"()", "proceed end parentheses"},
      {"&u:1", "operator \" & \" was given"},
      {"(u:1) u:2", "got expression instead index 7"},
      {"u:1 !", "'not' to proceed"},
      {"u:1 (g:2)", "parentheses to follow operator"},
      {"u:99999999999", "within range"},
      {"m:-1s", "within range"},
      {"m:49711d", "within range"},
      {"s:17179869184g", "within range"},
      {"r:" + std::string(65, 'x'), "within range"},
  };
  for (const auto& c : kCases) {
    std::string stored;
    // The reason is printed to stderr; the return value gives only the error number.
    testing::internal::CaptureStderr();
    EXPECT_EQ(AceUtils::ToPostFix(c.typed.c_str(), &stored), c.err) << c.typed;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.reason));
    // A refused text must leave no half-converted result behind.
    EXPECT_EQ(stored, "");
  }
}

// The limits differ by kind. A user id of 2^32 - 1 and a size of 2^64 - 1 are refused, though a
// size one lower passes; a role is a name, so r:4294967296 is fine.
TEST(Ace, TellsValidStoredFormsFromInvalid) {
  for (const char* valid : {"", "u:1g:2&", " r:", " r:4294967296", " s:18446744073709551614 ",
                            " u:00000000000000000000007"}) {
    EXPECT_TRUE(AceTokenList::IsAceExprValid(valid)) << valid;
  }
  for (const char* invalid :
       {" ", "p ", " p", " !", " u:1 &", " u:1 u:2", "u:1a:2&", " u:1\t", " u:", " u:+1",
        " u:4294967295", " s:18446744073709551615", " r:a.b"}) {
    EXPECT_FALSE(AceTokenList::IsAceExprValid(invalid)) << invalid;
  }
}

TEST(Ace, ListOutlivesItsTextAndItsFirstHolder) {
  AceTokenList* list =
      AceTokenList::ParseAceExpr(std::string(" r:a_long_enough_role_name s:4294967296 |"));
  // The parsed string was a temporary and is gone by now, so the list must hold the role's name
  // itself.
  AceTokenList* copy = list->Duplicate();
  list->UnRef();
  // Takes and drops one more reference, which must leave the copy usable until the last UnRef.
  copy->Ref()->UnRef();
  EXPECT_EQ(copy->tokens()[0].role, "a_long_enough_role_name");
  EXPECT_EQ(copy->tokens()[1].id64, 4294967296u);
  EXPECT_TRUE(copy->hasOnlyORs() && !copy->hasOnlyAnds());
  copy->UnRef();
}

// Over the roles 0 to 3, a truth table has 16 bits.
constexpr uint16_t kRoleTables[] = {0xaaaa, 0xcccc, 0xf0f0, 0xff00};

// Appends an operand to `text` and returns its truth table. Bit i tells the result for a user who
// holds exactly the roles whose bits are set in i: r:0 & r:1 is 0xaaaa & 0xcccc = 0x8888, true for
// 3, 7, 11 and 15.
uint16_t WriteRandomOperand(std::mt19937& random, int depth, std::string& text) {
  // At depth 0 only a plain role is possible, which ends the recursion.
  const unsigned shape = depth == 0 ? 0 : random() % 4;
  if (shape == 0) {
    const unsigned role = random() % 4;
    text += "r:" + std::to_string(role);
    return kRoleTables[role];
  }
  text += shape == 1 ? "!" : "(";
  uint16_t table = WriteRandomOperand(random, depth - 1, text);
  if (shape == 1) return ~table;
  // Adds none to two operands, so parentheses around a single one occur as well.
  for (unsigned more = random() % 3; more > 0; --more) {
    text += shape == 2 ? " & " : "|";
    const uint16_t next = WriteRandomOperand(random, depth - 1, text);
    table = shape == 2 ? table & next : table | next;
  }
  text += ")";
  return table;
}

// Runs the postfix tokens over a stack of truth tables. Roles must be 0 to 3, since the id is used
// as an index.
uint16_t Evaluate(const std::string& stored) {
  const std::unique_ptr<AceTokenList> list(AceTokenList::ParseAceExpr(stored));
  std::vector<uint16_t> stack;
  for (const AceToken& token : list->tokens()) {
    if (token.tokenType == AceToken::ROLE) {
      stack.push_back(kRoleTables[token.id]);
    } else if (token.tokenType == AceToken::NOT) {
      stack.back() = ~stack.back();
    } else {
      const uint16_t right = stack.back();
      stack.pop_back();
      stack.back() = token.tokenType == AceToken::AND ? stack.back() & right : stack.back() | right;
    }
  }
  return stack.back();
}

TEST(Ace, RandomExpressionsKeepTheirTruthTable) {
  std::mt19937 random(1);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    std::string stored;
    const uint16_t table = WriteRandomOperand(random, 5, text);
    // The second trip starts from the infix text that ToInfix wrote, so that output must parse
    // again and mean the same.
    for (int trip = 0; trip < 2; ++trip) {
      ASSERT_EQ(AceUtils::ToPostFix(text.c_str(), &stored), 0) << text;
      ASSERT_EQ(Evaluate(stored), table) << text;
      ASSERT_EQ(AceUtils::ToInfix(stored, &text), 0);
    }
  }
}

TEST(Ace, NoiseIsRefusedOrGivesAValidResult) {
  const char* kPieces[] = {"r:1", " r:x", "s:", "m:", "1", "99999999999", "k", "d", "-",
                           ":",   "p",    " ",  "&",  "|", "!",           "(", ")", "\xff"};
  std::mt19937 random(2);
  int accepted = 0;
  // Keeps the messages of thousands of refusals out of the test log.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    std::string result;
    for (unsigned n = 1 + random() % 7; n > 0; --n) text += kPieces[random() % std::size(kPieces)];
    if (AceUtils::ToPostFix(text.c_str(), &result) == 0) {
      ++accepted;
      EXPECT_TRUE(AceTokenList::IsAceExprValid(result)) << text;
    }
    // A copy without a terminating null, so the functions below must go by the view's length.
    const std::vector<char> unterminated(text.begin(), text.end());
    const std::string_view stored(unterminated.data(), unterminated.size());
    // The same noise now serves as a stored form. Most of it is no valid one, and ToInfix must
    // refuse exactly what the validator refuses.
    EXPECT_EQ(AceUtils::ToInfix(stored, &result), AceTokenList::IsAceExprValid(stored) ? 0 : -1);
  }
  testing::internal::GetCapturedStderr();
  // Without enough accepted texts, the validity check in the loop would prove little.
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace vekt::fs
