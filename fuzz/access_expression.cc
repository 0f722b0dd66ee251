// Access expressions in both forms. A stored form that parses is written as text, and that text,
// read back, gives the same terms in the same order wherever it holds only users and groups, whose
// text names them exactly. Any text may be offered as typed.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "security/ace/ace_token_list.h"
#include "security/ace/ace_utils.h"

using namespace vekt::fs;

namespace {

struct Unref {
  void operator()(AceTokenList* list) const { list->UnRef(); }
};
using List = std::unique_ptr<AceTokenList, Unref>;

bool NamesOnlyUsersAndGroups(const AceTokenList& list) {
  for (const AceToken& token : list.tokens()) {
    switch (token.tokenType) {
      case AceToken::USER:
      case AceToken::GROUP:
      case AceToken::AND:
      case AceToken::OR:
      case AceToken::NOT:
        break;
      default:
        return false;
    }
  }
  return !list.tokens().empty();
}

bool SameTerms(const AceTokenList& a, const AceTokenList& b) {
  if (a.tokens().size() != b.tokens().size()) return false;
  for (size_t i = 0; i < a.tokens().size(); ++i) {
    const AceToken& x = a.tokens()[i];
    const AceToken& y = b.tokens()[i];
    if (x.tokenType != y.tokenType || x.id != y.id) return false;
  }
  return true;
}

void Stored(const std::string& text) {
  const List list(AceTokenList::ParseAceExpr(text));
  FUZZ_CHECK((list != nullptr) == AceTokenList::IsAceExprValid(text));
  std::string infix;
  const int err = AceUtils::ToInfix(text, &infix);
  FUZZ_CHECK((err == 0) == (list != nullptr));
  if (list == nullptr || !NamesOnlyUsersAndGroups(*list)) return;

  std::string postfix;
  FUZZ_CHECK(AceUtils::ToPostFix(infix.c_str(), &postfix) == 0);
  const List again(AceTokenList::ParseAceExpr(postfix));
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(SameTerms(*list, *again));
}

void Typed(const std::string& text) {
  std::string postfix = "unchanged";
  if (AceUtils::ToPostFix(text.c_str(), &postfix) != 0) {
    FUZZ_CHECK(postfix == "unchanged");
    return;
  }
  // What it writes is a stored form.
  const List list(AceTokenList::ParseAceExpr(postfix));
  FUZZ_CHECK(list != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool typed = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();
  typed ? Typed(text.c_str()) : Stored(text);
  return 0;
}
