/*
 * Turns the text of a postfix access expression into a vector of tokens, in one pass from left to
 * right. `Tokenise` does the checking and builds no tree: it only counts operands, which is enough
 * to show that a non-empty list reduces to one result. `ParseAceExpr` wraps the tokens in a
 * reference-counted list, while `IsAceExprValid` runs the same pass and drops them, so the two
 * agree.
 */
#include "security/ace/ace_token_list.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace vekt::fs {
namespace {

constexpr size_t kMaxRoleLength = 64;

// "a:" is missing here, so an access time needs a blank before it.
bool IsNextTokenStart(std::string_view text) {
  if (text[0] == ' ' || AceTokenList::IsOperator(text[0])) return true;
  return text.size() > 1 && text[1] == ':' && std::string_view("gmrsu").find(text[0]) != text.npos;
}

// A value can end without a blank: "1000g:20" gives "1000" and leaves "g:20", since a term letter
// with its colon starts the next token.
std::string_view TakeValue(std::string_view& text) {
  size_t length = 0;
  while (length < text.size() && !IsNextTokenStart(text.substr(length))) ++length;
  const std::string_view value = text.substr(0, length);
  text.remove_prefix(length);
  return value;
}

// The largest number of each width is reserved.
template <typename Number>
bool ExtractNumber(std::string_view digits, Number& number) {
  const char* end = digits.data() + digits.size();
  const auto result = std::from_chars(digits.data(), end, number);
  // The number must fill the whole value, so an empty value or a trailing letter fails.
  return result.ec == std::errc() && result.ptr == end &&
         number != std::numeric_limits<Number>::max();
}

bool TakeTerm(std::string_view& text, AceToken& token) {
  if (text.size() < 2 || text[1] != ':') return false;
  text.remove_prefix(2);
  const std::string_view value = TakeValue(text);
  switch (token.tokenType) {
    case AceToken::USER:
    case AceToken::GROUP:
    case AceToken::MTIME:
    case AceToken::ATIME:
      return ExtractNumber(value, token.id);
    case AceToken::SIZE:
      return ExtractNumber(value, token.id64);
    case AceToken::ROLE:
      // 4294967295 is refused as a number because it equals `kNamedRole`; its digits then pass as
      // a role name.
      if (ExtractNumber(value, token.id)) return true;
      token.id = AceToken::kNamedRole;
      token.role = value;
      return value.size() <= kMaxRoleLength && std::ranges::all_of(value, IsRoleCharacter);
    default:
      return false;
  }
}

std::optional<std::vector<AceToken>> Tokenise(std::string_view text) {
  std::vector<AceToken> tokens;
  if (text.empty()) return tokens;
  if (text == "p") return std::vector<AceToken>{{AceToken::PUBLIC}};
  size_t pending = 0;  // Operands that no operator has taken yet.
  while (!text.empty()) {
    const char ch = text[0];
    if (ch == ' ') {
      text.remove_prefix(1);
      continue;
    }
    AceToken token = {static_cast<AceToken::TokenType>(static_cast<uint8_t>(ch))};
    if (AceTokenList::IsOperator(ch)) {
      const size_t operands = ch == '!' ? 1 : 2;
      if (pending < operands) return std::nullopt;
      // An operator uses up its operands and then counts as one itself: "u:1 g:2 & !" takes the
      // count through 1, 2, 1, 1.
      pending -= operands;
      text.remove_prefix(1);
    } else if (!TakeTerm(text, token)) {
      return std::nullopt;
    }
    ++pending;
    tokens.push_back(std::move(token));
  }
  // Blanks alone end with 0, and two terms without an operator with 2; both are refused.
  if (pending != 1) return std::nullopt;
  return tokens;
}

}  // namespace

AceTokenList* AceTokenList::ParseAceExpr(std::string_view ace) {
  std::optional<std::vector<AceToken>> tokens = Tokenise(ace);
  return tokens ? new AceTokenList(std::move(*tokens)) : nullptr;
}

bool AceTokenList::IsAceExprValid(std::string_view ace) { return Tokenise(ace).has_value(); }

AceTokenList* AceTokenList::Ref() {
  ++refs_;
  return this;
}

void AceTokenList::UnRef() {
  if (--refs_ == 0) delete this;
}

// The copy starts with one reference of its own, whatever the count here.
AceTokenList* AceTokenList::Duplicate() const { return new AceTokenList(tokens_); }

bool AceTokenList::Has(AceToken::TokenType type) const {
  return std::ranges::find(tokens_, type, &AceToken::tokenType) != tokens_.end();
}

}  // namespace vekt::fs
