/*
 * Turns the postfix form of an access expression back into infix text. ParseAceExpr supplies the
 * tokens, and ToInfix folds them on a stack of operand texts, with GetTokenStr spelling each plain
 * term. The text on top at the end is the result.
 */
#include <list>
#include <memory>
#include <vector>

#include "security/ace/ace_token_list.h"
#include "security/ace/ace_utils.h"
#include "security/user_database.h"

namespace vekt::fs {
namespace {

std::string GetTokenStr(const AceToken& token) {
  const std::string prefix = {static_cast<char>(token.tokenType), ':'};
  const std::string id = std::to_string(token.id);
  switch (token.tokenType) {
    case AceToken::PUBLIC:
      return "p";
    case AceToken::USER:
      // An id that has no name in the database is printed as its number.
      return prefix + UserDatabase::GetUsername(token.id).value_or(id);
    case AceToken::GROUP:
      return prefix + UserDatabase::GetGroupname(token.id).value_or(id);
    case AceToken::ROLE:
      return prefix + (token.id == AceToken::kNamedRole ? token.role : id);
    case AceToken::SIZE:
      return prefix + std::to_string(token.id64);
    default:
      return prefix + id;
  }
}

}  // namespace

int AceUtils::ToInfix(std::string_view ace, std::string* infixExpr) {
  const std::unique_ptr<AceTokenList> list(AceTokenList::ParseAceExpr(ace));
  if (list == nullptr) return -1;

  // Operands are spliced, not copied, so however deep a stored form nests the time stays linear.
  std::vector<std::list<std::string>> operands;
  for (const AceToken& token : list->tokens()) {
    if (token.tokenType == AceToken::NOT) {
      // This negates the whole operand, since a joined pair already carries its parentheses, as in
      // "!(u:1 | g:2)".
      operands.back().emplace_front("!");
    } else if (token.tokenType == AceToken::AND || token.tokenType == AceToken::OR) {
      // The left operand lies just below the right one: u:1 and g:2 become "(u:1 & g:2)".
      std::list<std::string>& left = operands.end()[-2];
      left.emplace_front("(");
      left.emplace_back(token.tokenType == AceToken::AND ? " & " : " | ");
      left.splice(left.end(), operands.back());
      left.emplace_back(")");
      operands.pop_back();
    } else {
      operands.push_back({GetTokenStr(token)});
    }
  }
  // A failed parse has returned by now, leaving the caller's text as it was.
  infixExpr->clear();
  if (operands.empty()) return 0;
  for (const std::string& piece : operands.back()) *infixExpr += piece;
  return 0;
}

}  // namespace vekt::fs
