#pragma once

// The stored form of an access control expression: terms and operators in postfix order, such as
// " u:1000 g:20 & s:4096 ! &", or "p" alone for everyone.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekt/export.h"

namespace vekt::fs {

struct AceToken {
  enum TokenType : uint32_t {
    USER = 'u',
    GROUP = 'g',
    ROLE = 'r',
    MTIME = 'm',
    ATIME = 'a',
    SIZE = 's',
    PUBLIC = 'p',
    AND = '&',
    OR = '|',
    NOT = '!',
  };
  static constexpr uint32_t kNamedRole = UINT32_MAX;

  TokenType tokenType;
  uint32_t id = 0;    // A uid, a gid, seconds, a role number or `kNamedRole`.
  uint64_t id64 = 0;  // The bytes of a size.
  std::string role;   // The name of a named role.
};

// A parsed stored form. It never changes and does not refer to its text, so any thread may read
// it. Its owner deletes it or, where it is shared, every holder calls `UnRef`.
class VEKT_EXPORT AceTokenList {
 public:
  // A new list with one reference, or null for an invalid text. The empty text is valid.
  [[nodiscard]] static AceTokenList* ParseAceExpr(std::string_view ace);
  static bool IsAceExprValid(std::string_view ace);
  static constexpr bool IsOperator(char ch) { return ch == '&' || ch == '|' || ch == '!'; }

  AceTokenList* Ref();
  void UnRef();
  [[nodiscard]] AceTokenList* Duplicate() const;

  const std::vector<AceToken>& tokens() const { return tokens_; }
  // Whether an evaluator may stop at the first true term, or at the first false one.
  bool hasOnlyORs() const { return !Has(AceToken::AND) && !Has(AceToken::NOT); }
  bool hasOnlyAnds() const { return !Has(AceToken::OR) && !Has(AceToken::NOT); }

 private:
  explicit AceTokenList(std::vector<AceToken> tokens) : tokens_(std::move(tokens)) {}
  bool Has(AceToken::TokenType type) const;

  const std::vector<AceToken> tokens_;
  std::atomic<uint32_t> refs_{1};
};

// Whether `ch` may stand in a role name.
constexpr bool IsRoleCharacter(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '_';
}

}  // namespace vekt::fs
