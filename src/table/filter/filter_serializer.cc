#include "table/filter/filter_serializer.h"

#include <deque>
#include <string_view>
#include <vector>

#include "table/filter/compound_filters.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

enum class Token : uint8_t { kLeftParen, kSkip, kWhile, kAnd, kOr };

// Smaller binds tighter. Tokens of equal rank stay stacked, so that a run of one operator becomes
// one list.
constexpr int Rank(Token token) {
  switch (token) {
    case Token::kSkip:
    case Token::kWhile:
      return 1;
    case Token::kAnd:
      return 2;
    case Token::kOr:
      return 3;
    case Token::kLeftParen:
      break;
  }
  return 0;
}

// An operator-precedence parse over a stack of operators and a stack of filters, in one pass.
class Parse {
 public:
  Parse(const char* text, uint32_t len) : text_(text), len_(len) {}

  // The root, or null: after a trace for a malformed text, with none for a text of no filter.
  std::unique_ptr<VektCFilter> Run();
  // Traces and destroys the filters that stood left of the root with no operator between.
  void DropLeftovers();

 private:
  // An upper-case keyword at p, with a blank or "(" behind it; before it a blank or ")", and for
  // the prefix operators also "(" or the start of the text. A keyword that ends the text is not
  // one, and is read as a filter call.
  bool IsKeyword(uint32_t p, std::string_view word, bool prefix) const {
    if (p + size_t{word.size()} >= len_ || std::string_view(text_ + p, word.size()) != word) {
      return false;
    }
    const char after = text_[p + word.size()];
    if (after != ' ' && after != '(') return false;
    if (p == 0) return prefix;
    const char before = text_[p - 1];
    return before == ' ' || before == ')' || (prefix && before == '(');
  }

  bool Reduce(Token incoming);
  bool OpenParen();
  bool CloseParen();
  std::unique_ptr<VektCFilter> PopArguments();
  std::unique_ptr<VektCFilter> PopFilter();
  bool TooDeep(uint32_t depth) const;

  const char* const text_;
  const uint32_t len_;
  std::vector<Token> operators_;
  std::vector<std::unique_ptr<VektCFilter>> filters_;
  // How many "(" stand on operators_.
  uint32_t openParens_ = 0;
};

std::unique_ptr<VektCFilter> Parse::Run() {
  for (uint32_t i = 0; i < len_;) {
    const char c = text_[i];
    Token token;
    if (c == '(') {
      if (!OpenParen()) return nullptr;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (IsKeyword(i, "OR", false)) {
      token = Token::kOr;
      i += 2;
    } else if (IsKeyword(i, "AND", false)) {
      token = Token::kAnd;
      i += 3;
    } else if (IsKeyword(i, "SKIP", true)) {
      token = Token::kSkip;
      i += 4;
    } else if (IsKeyword(i, "WHILE", true)) {
      token = Token::kWhile;
      i += 5;
    } else if (c == ')') {
      if (!CloseParen()) return nullptr;
      ++i;
      continue;
    } else {
      std::unique_ptr<VektCFilter> filter = VektCFilter::extractFilter(text_, len_, i);
      if (filter == nullptr) {
        VEKT_TRACE(LibHbaseApi, Err, "Error extracting filter %d", i);
        return nullptr;
      }
      i += filter->filterLen();
      filters_.push_back(std::move(filter));
      continue;
    }
    if (!Reduce(token)) return nullptr;
    operators_.push_back(token);
  }

  while (!operators_.empty()) {
    std::unique_ptr<VektCFilter> filter = PopArguments();
    if (filter == nullptr) return nullptr;
    filters_.push_back(std::move(filter));
  }
  if (filters_.empty()) return nullptr;
  return PopFilter();
}

void Parse::DropLeftovers() {
  if (filters_.empty()) return;
  VEKT_TRACE(LibHbaseApi, Err, "Stack still has %d - ", filters_.size());
  for (size_t i = 0; i < filters_.size(); ++i) {
    VEKT_TRACE(LibHbaseApi, Err, " %d: %s", i, filters_[filters_.size() - 1 - i]->filterName());
  }
  filters_.clear();
}

bool Parse::Reduce(Token incoming) {
  while (!operators_.empty() && operators_.back() != Token::kLeftParen &&
         Rank(operators_.back()) < Rank(incoming)) {
    std::unique_ptr<VektCFilter> filter = PopArguments();
    if (filter == nullptr) return false;
    filters_.push_back(std::move(filter));
  }
  return true;
}

// One bound holds for every kind of nesting: parentheses open at most as deep as compound
// filters may nest.
bool Parse::OpenParen() {
  if (openParens_ == kMaxFilterDepth) {
    VEKT_TRACE(LibHbaseApi, Err, "Incorrect input string - parentheses nested more than %d deep",
               kMaxFilterDepth);
    return false;
  }
  operators_.push_back(Token::kLeftParen);
  ++openParens_;
  return true;
}

// A ")" with nothing open before it fails without a trace.
bool Parse::CloseParen() {
  if (operators_.empty()) return false;
  while (operators_.back() != Token::kLeftParen) {
    std::unique_ptr<VektCFilter> filter = PopArguments();
    if (filter == nullptr) return false;
    filters_.push_back(std::move(filter));
    if (operators_.empty()) {
      VEKT_TRACE(LibHbaseApi, Err, "Mismatched parenthesis");
      return false;
    }
  }
  operators_.pop_back();
  --openParens_;
  return true;
}

std::unique_ptr<VektCFilter> Parse::PopFilter() {
  std::unique_ptr<VektCFilter> filter = std::move(filters_.back());
  filters_.pop_back();
  return filter;
}

bool Parse::TooDeep(uint32_t depth) const {
  if (depth <= kMaxFilterDepth) return false;
  VEKT_TRACE(LibHbaseApi, Err, "Incorrect input string - filters nested more than %d deep",
             kMaxFilterDepth);
  return true;
}

// Reduces the operator on top of the stack with its operands.
std::unique_ptr<VektCFilter> Parse::PopArguments() {
  const Token top = operators_.back();
  switch (top) {
    case Token::kLeftParen: {
      // Only at the end of the text: a parenthesis never closed is closed there.
      if (filters_.empty()) {
        VEKT_TRACE(LibHbaseApi, Err, "Incorrect Filter String");
        return nullptr;
      }
      operators_.pop_back();
      --openParens_;
      return PopFilter();
    }
    case Token::kAnd:
    case Token::kOr: {
      const bool isOr = top == Token::kOr;
      std::deque<std::unique_ptr<VektCFilter>> operands;
      bool missing = false;
      while (!operators_.empty() && operators_.back() == top) {
        if (filters_.empty()) {
          missing = true;
          break;
        }
        operands.push_front(PopFilter());
        operators_.pop_back();
      }
      if (missing || filters_.empty()) {
        if (isOr) {
          VEKT_TRACE(LibHbaseApi, Err,
                     "Incorrect input string - an OR needs two filters - last one");
        } else {
          VEKT_TRACE(LibHbaseApi, Err,
                     "Incorrect input string - an AND needs two filters - last one");
        }
        return nullptr;
      }
      operands.push_front(PopFilter());
      std::vector<std::unique_ptr<VektCFilter>> children(std::make_move_iterator(operands.begin()),
                                                         std::make_move_iterator(operands.end()));
      if (TooDeep(DepthOver(children))) return nullptr;
      return std::make_unique<FilterList>(
          isOr ? FilterList::kMustPassOne : FilterList::kMustPassAll, std::move(children));
    }
    case Token::kSkip:
    case Token::kWhile: {
      const bool isSkip = top == Token::kSkip;
      if (filters_.empty()) {
        if (isSkip) {
          VEKT_TRACE(LibHbaseApi, Err, "Incorrect input string - a SKIP wraps a filter");
        } else {
          VEKT_TRACE(LibHbaseApi, Err, "Incorrect input string - a WHILE wraps a filter");
        }
        return nullptr;
      }
      if (TooDeep(filters_.back()->depth() + 1)) return nullptr;
      operators_.pop_back();
      if (isSkip) return std::make_unique<SkipFilter>(PopFilter());
      return std::make_unique<WhileFilter>(PopFilter());
    }
  }
  return nullptr;
}

}  // namespace

FilterSerializer::~FilterSerializer() = default;

FilterMsg* FilterSerializer::parseFilter() {
  Parse parse(parseArray_, parseArrayLen_);
  topFilter_ = parse.Run();
  FilterMsg* message = getFilterMsg();
  if (topFilter_ != nullptr) parse.DropLeftovers();
  return message;
}

FilterMsg* FilterSerializer::getFilterMsg() {
  return topFilter_ != nullptr ? topFilter_->getFilterMsg() : nullptr;
}

void FilterSerializer::releaseFilterMsg() {
  if (topFilter_ != nullptr) topFilter_->releaseFilterMsg();
}

}  // namespace vekt::fs
