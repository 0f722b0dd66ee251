/*
 * Converts an infix access expression to the stored postfix form in one pass. ToPostFix feeds a
 * PostFixWriter character by character; the writer gathers a term until an operator, a parenthesis
 * or the end closes it. checkExpression then validates the term, turns names into ids and
 * quantities into seconds or bytes, and appends the result. Operators wait in the group of their
 * parenthesis until their operands are out. Errors are printed to stderr and returned as errno
 * values, and the caller's string is set only on success.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include "security/ace/ace_token_list.h"
#include "security/ace/ace_utils.h"
#include "security/user_database.h"

namespace vekt::fs {
namespace {

// Returns EINVAL so that a caller can report and fail in one statement; the attribute lets the
// compiler check the arguments against the format.
[[gnu::format(printf, 1, 2)]] int Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return EINVAL;
}

bool IsOneOf(char ch, std::string_view set) { return set.find(ch) != set.npos; }

bool isNumber(std::string_view text) { return text.find_first_not_of("0123456789") == text.npos; }

// Seconds or bytes per unit; 0 for a unit that this kind of term does not have.
uint64_t UnitFactor(char kind, char unit) {
  if (kind != 's') return unit == 'd' ? 86400 : unit == 's' ? 1 : 0;
  // The place of the unit in the string is its power of 1024: 'm' is at 2, so its factor is 1 <<
  // 20.
  const size_t power = std::string_view("bkmg").find(unit);
  return power == std::string_view::npos ? 0 : uint64_t{1} << (10 * power);
}

// Reads the count as strtol does: it ends at the first stray character, and no digits give 0.
// Nothing for a negative count or a product beyond 64 bits.
std::optional<uint64_t> Scale(std::string_view text, uint64_t factor) {
  // from_chars accepts no sign for an unsigned type, so the sign is taken off first. "-0" still
  // passes as 0.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  uint64_t count = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), count);
  // Dividing the limit finds an overflow before the product can wrap. The factor must not be 0,
  // which ConvertQuantity has already ruled out.
  if (result.ec == std::errc::result_out_of_range || (negative && count != 0) ||
      count > UINT64_MAX / factor) {
    return std::nullopt;
  }
  return count * factor;
}

int RefuseRange(const std::string& term) {
  return Refuse("Expected a value within range exp: %s\n", term.c_str());
}

// The unit is the term's last character. It also stays at the end of `value`, where Scale stops
// reading: "s:10k" has the factor 1024 and becomes "10240", and "m:5d" becomes "432000".
int ConvertQuantity(const std::string& term, std::string& value) {
  const char kind = term[0];
  const uint64_t factor = UnitFactor(kind, term.back());
  if (factor == 0) {
    return kind == 's'
               ? Refuse("Expected 'g' or 'm' or 'k' or 'b' at the end of size exp: %s \n",
                        term.c_str())
               : Refuse("Expected 'd' or 's' at the end of %ctime exp: %s \n", kind, term.c_str());
  }
  const std::optional<uint64_t> amount = Scale(value, factor);
  if (!amount) return RefuseRange(term);
  value = std::to_string(*amount);
  return 0;
}

int convertToId(bool isUser, std::string& value) {
  // Digits alone are taken as an id without a lookup, so an account whose name is all digits
  // cannot be given by name.
  if (isNumber(value)) return 0;
  const std::optional<uint32_t> id =
      isUser ? UserDatabase::GetUserId(value) : UserDatabase::GetGroupId(value);
  if (!id) {
    std::fprintf(
        stderr,
        isUser ? "Failed to resolve uid for user: %s\n" : "Failed to resolve gid for group: %s\n",
        value.c_str());
    // An unknown name gives ENOENT, which sets it apart from the EINVAL of a malformed term.
    return ENOENT;
  }
  value = std::to_string(*id);
  return 0;
}

// Appends the stored form of one term.
int checkExpression(const std::string& term, std::string& postFix) {
  const char kind = term[0];
  const char* text = term.c_str();
  if (!IsOneOf(kind, "ugrpmas"))
    return Refuse("Expected permission to start with one of 'ugrpms' exp: %s\n", text);
  // ToPostFix accepts a text of exactly "p" before any term is read, so a 'p' that gets here is
  // part of something longer.
  if (kind == 'p') return Refuse("Expected 'p' to be by itself. exp: %s\n", text);
  if (term.size() < 2 || term[1] != ':')
    return Refuse("Expected ':' to follow 'urgmas' exp: %s\n", text);
  if (term.size() == 2)
    return Refuse("Expected username/groupname/rolename/mtime/atime to follow ':' exp: %s\n", text);

  std::string value = term.substr(2);
  if (kind == 'r') {
    const auto stray = std::ranges::find_if_not(value, IsRoleCharacter);
    if (stray != value.end()) {
      return Refuse("Expected alphanumaric or '-' or '_' only for role names char: %c exp: %s\n",
                    *stray, text);
    }
  } else if (int err = IsOneOf(kind, "ug") ? convertToId(kind == 'u', value)
                                           : ConvertQuantity(term, value)) {
    return err;
  }
  // Each piece brings its own leading space, so "u:1 & g:2" is stored as " u:1 g:2 &".
  const std::string piece = std::string{' ', kind, ':'} + value;
  // convertToId passes digits of any length, so the finished piece must also satisfy the token
  // list before it is appended.
  if (!AceTokenList::IsAceExprValid(piece)) return RefuseRange(term);
  postFix += piece;
  return 0;
}

// One pass over an infix text. An operator waits in its group until its last operand is written.
class PostFixWriter {
 public:
  int Read(char ch, int index) {
    if (IsOneOf(ch, "!&|()")) {
      if (int err = EndTerm()) return err;
      return ReadOperator(ch, index);
    }
    // This state arises after ')'. The first character of a stray term still gets in, and the next
    // one is refused here. If none follows, checkExpression refuses the term, as one character is
    // too short.
    if (expectOper_ && !term_.empty()) {
      return Refuse("Expected operator and got expression instead index %d\n", index);
    }
    // White space is dropped even within a term and does not end it: "u:1 0" reads as u:10.
    if (!IsOneOf(ch, " \t\n\v\f\r")) term_ += ch;
    return 0;
  }

  int Finish(int index, std::string* postFix) {
    if (int err = EndTerm()) return err;
    // Also refuses a text of white space alone, since no operand was ever completed.
    if (!expectOper_) return Refuse("Expression ended with operator index: %d\n", index);
    if (groups_.size() > 1) return Refuse("Mismatched parentheses index: %d\n", index);
    WriteWaitingOperators();
    *postFix = std::move(output_);
    return 0;
  }

 private:
  // The whole text, or what an open parenthesis has begun.
  struct Group {
    char joiner = 0;      // '&' or '|': a group has only one kind.
    std::string waiting;  // The operator to be written first comes last.
  };

  int EndTerm() {
    if (term_.empty()) return 0;
    if (int err = checkExpression(term_, output_)) {
      std::fputs("checkExpression failed\n", stderr);
      return err;
    }
    term_.clear();
    expectOper_ = true;
    return 0;
  }

  // Read calls EndTerm first, so expectOper_ already accounts for a term that ends right before
  // `ch`.
  int ReadOperator(char ch, int index) {
    Group& group = groups_.back();
    switch (ch) {
      case '!':
        if (expectOper_) return Refuse("Expected 'not' to proceed expression index:%d\n", index);
        // A 'not' goes behind a waiting joiner and is therefore written before it: "u:1 & !g:2"
        // waits as "&!" and gives " u:1 g:2 ! &".
        group.waiting += ch;
        return 0;
      case '(':
        if (expectOper_)
          return Refuse("Expected parentheses to follow operator index: %d\n", index);
        // Growing the vector may move the groups, so `group` must not be used after this.
        groups_.emplace_back();
        return 0;
      case ')':
        if (!expectOper_)
          return Refuse("Expected expression to proceed end parentheses index: %d\n", index);
        if (groups_.size() == 1) return Refuse("Mismatched parenthesies index: %d\n", index);
        // Only the inner group's operators are written here. A '!' before the parenthesis waits in
        // the outer group, so "!(u:1 & g:2)" gives " u:1 g:2 & !".
        WriteWaitingOperators();
        groups_.pop_back();
        return 0;
      default:
        if (!expectOper_) return Refuse("Expected expression, operator \" %c \" was given\n", ch);
        if (group.joiner != 0 && group.joiner != ch) {
          return Refuse("Cannot combine & and | without using parenthesies ( ) index: %d op: %c\n",
                        index, ch);
        }
        // The left side is complete, so its operators go out before the new one waits. Chains thus
        // group from the left: "u:1 & u:2 & u:3" gives " u:1 u:2 & u:3 &".
        WriteWaitingOperators();
        group.waiting = group.joiner = ch;
        expectOper_ = false;
        return 0;
    }
  }

  void WriteWaitingOperators() {
    for (std::string& waiting = groups_.back().waiting; !waiting.empty(); waiting.pop_back()) {
      output_ += {' ', waiting.back()};
    }
  }

  // Starts with one group for the whole text. ReadOperator refuses a ')' that would remove it, so
  // back() always has an element.
  std::vector<Group> groups_{1};
  std::string term_;
  std::string output_;
  bool expectOper_ = false;  // An operand is complete, so '&', '|' or ')' must follow.
};

}  // namespace

int AceUtils::ToPostFix(const char* inFix, std::string* postFix) {
  if (inFix == nullptr || postFix == nullptr) return Refuse("Invalid inFix/postFix expression\n");
  const std::string_view text = inFix;
  if (text.empty()) return Refuse("Invalid inFix string\n");
  if (text == "p") {
    *postFix = text;
    return 0;
  }
  PostFixWriter writer;
  for (size_t i = 0; i < text.size(); ++i) {
    if (int err = writer.Read(text[i], static_cast<int>(i))) return err;
  }
  return writer.Finish(static_cast<int>(text.size()), postFix);
}

}  // namespace vekt::fs
