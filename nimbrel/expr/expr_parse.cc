// Tokenizer and recursive-descent parsers of the expression grammars.
#include <fmt/format.h>

#include "nimbrel/expr/expr.h"

namespace nimbrel::expr {

namespace {

enum class Tok { kEnd, kWord, kName, kValue, kNumber, kPunct };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  size_t pos = 0;
};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII-only case folding: keywords are ASCII, user text is never folded.
bool keyword_is(const Token& t, std::string_view kw) {
  if (t.kind != Tok::kWord || t.text.size() != kw.size()) return false;
  for (size_t i = 0; i < kw.size(); ++i) {
    char c = t.text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kw[i]) return false;
  }
  return true;
}

std::vector<Token> tokenize(std::string_view s) {
  if (s.size() > kMaxExpressionBytes) {
    throw ExprError("Expression size has exceeded the maximum allowed size");
  }
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (is_alpha(c) || c == '_') {
      t.kind = Tok::kWord;
      while (i < s.size() && is_word(s[i])) t.text.push_back(s[i++]);
    } else if (c == '#' || c == ':') {
      t.kind = c == '#' ? Tok::kName : Tok::kValue;
      t.text.push_back(s[i++]);
      while (i < s.size() && is_word(s[i])) t.text.push_back(s[i++]);
      if (t.text.size() == 1) t.kind = Tok::kPunct;  // a bare sign: no grammar takes it
    } else if (is_digit(c)) {
      t.kind = Tok::kNumber;
      while (i < s.size() && is_digit(s[i])) t.text.push_back(s[i++]);
    } else {
      t.kind = Tok::kPunct;
      std::string_view two = s.substr(i, 2);
      if (two == "<>" || two == "<=" || two == ">=") {
        t.text = std::string(two);
        i += 2;
      } else {
        // Any other character is a token of its own that no grammar takes, so
        // the parser reports it with its neighbours (a UTF-8 sequence whole).
        size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        t.text = std::string(s.substr(i, n));
        i += n;
      }
    }
    out.push_back(std::move(t));
  }
  Token end;
  end.pos = s.size();
  out.push_back(end);
  return out;
}

class Parser {
 public:
  Parser(std::string_view text, Placeholders& ph) : text_(text), toks_(tokenize(text)), ph_(ph) {}

  bool at_end() const { return peek().kind == Tok::kEnd; }
  const Token& peek(size_t ahead = 0) const {
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  Token next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool punct(std::string_view p) const { return peek().kind == Tok::kPunct && peek().text == p; }
  bool accept(std::string_view p) {
    if (!punct(p)) return false;
    ++pos_;
    return true;
  }
  void expect(std::string_view p) {
    if (!accept(p)) fail();
  }
  bool accept_keyword(std::string_view kw) {
    if (!keyword_is(peek(), kw)) return false;
    ++pos_;
    return true;
  }
  // "near" quotes the text from the token before the offending one to the end
  // of the token after it (to the end of the text at its end).
  [[noreturn]] void fail() const {
    const Token& t = peek();
    size_t from = pos_ > 0 ? toks_[pos_ - 1].pos : t.pos;
    size_t to = t.kind == Tok::kEnd || peek(1).kind == Tok::kEnd
                    ? text_.size()
                    : peek(1).pos + peek(1).text.size();
    throw ExprError(fmt::format("Syntax error; token: \"{}\", near: \"{}\"",
                                t.kind == Tok::kEnd ? "<EOF>" : t.text,
                                text_.substr(from, to - from)));
  }
  void enter() {
    if (++depth_ > kMaxDepth) throw ExprError("The expression has exceeded the maximum nesting depth");
  }
  void leave() { --depth_; }

  Path path() {
    Path p;
    p.push_back({first_name(), -1});
    for (;;) {
      if (accept(".")) {
        p.push_back({first_name(), -1});
      } else if (accept("[")) {
        if (peek().kind != Tok::kNumber || peek().text.size() > 9) fail();
        p.push_back({"", std::stoi(next().text)});
        expect("]");
      } else {
        return p;
      }
    }
  }

  std::string first_name() {
    const Token& t = peek();
    if (t.kind == Tok::kName) return ph_.name(next().text);
    if (t.kind == Tok::kWord && is_grammar_keyword(t)) fail();
    if (t.kind == Tok::kWord && !is_reserved(t)) return next().text;
    if (t.kind == Tok::kWord) {
      throw ExprError(fmt::format(
          "Attribute name is a reserved keyword; reserved keyword: {}", t.text));
    }
    fail();
  }

  static bool is_reserved(const Token& t) { return is_reserved_word(t.text); }
  // The words of the grammar itself: out of place, they are a syntax error.
  static bool is_grammar_keyword(const Token& t) {
    for (std::string_view kw : {"AND", "OR", "NOT", "BETWEEN", "IN", "SET", "REMOVE", "ADD", "DELETE"}) {
      if (keyword_is(t, kw)) return true;
    }
    return false;
  }

  bool at_function() const {
    return peek().kind == Tok::kWord && peek(1).kind == Tok::kPunct && peek(1).text == "(";
  }

  // Condition grammar.
  Condition condition() {
    enter();
    Condition c = conjunction();
    while (accept_keyword("OR")) {
      Condition r = conjunction();
      c = binary(Condition::Kind::kOr, std::move(c), std::move(r));
    }
    leave();
    return c;
  }
  static Condition binary(Condition::Kind k, Condition l, Condition r) {
    Condition c;
    c.kind = k;
    c.children.push_back(std::move(l));
    c.children.push_back(std::move(r));
    return c;
  }
  Condition conjunction() {
    Condition c = negation();
    while (accept_keyword("AND")) {
      Condition r = negation();
      c = binary(Condition::Kind::kAnd, std::move(c), std::move(r));
    }
    return c;
  }
  Condition negation() {
    if (accept_keyword("NOT")) {
      enter();
      Condition c;
      c.kind = Condition::Kind::kNot;
      c.children.push_back(negation());
      leave();
      return c;
    }
    return primary();
  }
  Condition primary() {
    if (accept("(")) {
      Condition c = condition();
      expect(")");
      return c;
    }
    if (at_function() && peek().text != "size") return function();
    Condition c;
    c.operands.push_back(cond_operand());
    const Token& t = peek();
    if (t.kind == Tok::kPunct &&
        (t.text == "=" || t.text == "<>" || t.text == "<" || t.text == "<=" || t.text == ">" ||
         t.text == ">=")) {
      c.kind = Condition::Kind::kCompare;
      c.op = next().text;
      c.operands.push_back(cond_operand());
    } else if (accept_keyword("BETWEEN")) {
      c.kind = Condition::Kind::kBetween;
      c.operands.push_back(cond_operand());
      if (!accept_keyword("AND")) fail();
      c.operands.push_back(cond_operand());
    } else if (accept_keyword("IN")) {
      c.kind = Condition::Kind::kIn;
      expect("(");
      do {
        c.operands.push_back(cond_operand());
      } while (accept(","));
      expect(")");
      if (c.operands.size() > 101) throw ExprError("Too many operands for the IN operator");
    } else {
      fail();
    }
    return c;
  }
  Condition function() {
    Token name = next();
    expect("(");
    Condition c;
    c.kind = Condition::Kind::kFunction;
    c.op = name.text;
    size_t want;
    if (c.op == "attribute_exists" || c.op == "attribute_not_exists") {
      want = 1;
    } else if (c.op == "attribute_type" || c.op == "begins_with" || c.op == "contains") {
      want = 2;
    } else if (c.op == "if_not_exists" || c.op == "list_append") {
      throw ExprError(fmt::format(
          "The function is not allowed to be used this way in an expression; function: {}", c.op));
    } else {
      throw ExprError(fmt::format("Invalid function name; function: {}", c.op));
    }
    do {
      c.operands.push_back(cond_operand());
    } while (accept(","));
    expect(")");
    if (c.operands.size() != want) {
      throw ExprError(fmt::format("Incorrect number of operands for operator or function; "
                                  "operator or function: {}, number of operands: {}",
                                  c.op, c.operands.size()));
    }
    if ((want == 1 || c.op == "attribute_type") && c.operands[0].kind != Operand::Kind::kPath) {
      throw ExprError(fmt::format(
          "Operator or function requires a document path; operator or function: {}", c.op));
    }
    return c;
  }
  Operand cond_operand() {
    Operand o;
    if (peek().kind == Tok::kValue) {
      o.kind = Operand::Kind::kValue;
      o.value = ph_.value(next().text);
    } else if (at_function()) {
      if (peek().text != "size") {
        throw ExprError(fmt::format(
            "The function is not allowed to be used this way in an expression; function: {}",
            peek().text));
      }
      next();
      expect("(");
      o.kind = Operand::Kind::kSize;
      o.path = path();
      expect(")");
    } else {
      o.kind = Operand::Kind::kPath;
      o.path = path();
    }
    return o;
  }

  // Update grammar.
  Operand set_value() {
    enter();
    Operand l = set_operand();
    if (punct("+") || punct("-")) {
      Operand o;
      o.kind = next().text == "+" ? Operand::Kind::kPlus : Operand::Kind::kMinus;
      o.args.push_back(std::move(l));
      o.args.push_back(set_operand());
      leave();
      return o;
    }
    leave();
    return l;
  }
  Operand set_operand() {
    Operand o;
    if (peek().kind == Tok::kValue) {
      o.kind = Operand::Kind::kValue;
      o.value = ph_.value(next().text);
      return o;
    }
    if (at_function()) {
      std::string fn = next().text;
      expect("(");
      if (fn == "if_not_exists") {
        o.kind = Operand::Kind::kIfNotExists;
        o.path = path();
        expect(",");
        o.args.push_back(set_value());
      } else if (fn == "list_append") {
        o.kind = Operand::Kind::kListAppend;
        o.args.push_back(set_value());
        expect(",");
        o.args.push_back(set_value());
      } else {
        throw ExprError(fmt::format("Invalid function name; function: {}", fn));
      }
      expect(")");
      return o;
    }
    o.kind = Operand::Kind::kPath;
    o.path = path();
    return o;
  }

  Update update() {
    Update u;
    std::set<std::string> seen;
    if (at_end()) fail();
    while (!at_end()) {
      UpdateAction::Kind kind;
      std::string clause;
      if (accept_keyword("SET")) {
        kind = UpdateAction::Kind::kSet, clause = "SET";
      } else if (accept_keyword("REMOVE")) {
        kind = UpdateAction::Kind::kRemove, clause = "REMOVE";
      } else if (accept_keyword("ADD")) {
        kind = UpdateAction::Kind::kAdd, clause = "ADD";
      } else if (accept_keyword("DELETE")) {
        kind = UpdateAction::Kind::kDelete, clause = "DELETE";
      } else {
        fail();
      }
      if (!seen.insert(clause).second) {
        throw ExprError(fmt::format(
            "The \"{}\" section can only be used once in an update expression;", clause));
      }
      do {
        UpdateAction a;
        a.kind = kind;
        a.path = path();
        if (kind == UpdateAction::Kind::kSet) {
          expect("=");
          a.value = set_value();
        } else if (kind != UpdateAction::Kind::kRemove) {
          if (peek().kind != Tok::kValue) fail();
          a.value.kind = Operand::Kind::kValue;
          a.value.value = ph_.value(next().text);
        }
        u.actions.push_back(std::move(a));
      } while (accept(","));
    }
    check_overlaps(u);
    return u;
  }

  static void check_overlaps(const Update& u) {
    for (size_t i = 0; i < u.actions.size(); ++i) {
      for (size_t j = i + 1; j < u.actions.size(); ++j) {
        const Path& a = u.actions[i].path;
        const Path& b = u.actions[j].path;
        size_t n = std::min(a.size(), b.size());
        if (std::equal(a.begin(), a.begin() + static_cast<long>(n), b.begin())) {
          throw ExprError(fmt::format(
              "Two document paths overlap with each other; must remove or rewrite one of these "
              "paths; path one: [{}], path two: [{}]",
              path_text(a), path_text(b)));
        }
      }
    }
  }

 private:
  std::string_view text_;
  std::vector<Token> toks_;
  Placeholders& ph_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string path_text(const Path& p) {
  std::string out;
  for (const auto& s : p) {
    if (s.index >= 0) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += ".";
      out += s.name;
    }
  }
  return out;
}

const std::string& Placeholders::name(std::string_view key) {
  if (names_ && names_->is_object()) {
    auto it = names_->find(key);
    if (it != names_->end() && it->is_string()) {
      used_names_.insert(std::string(key));
      return it->get_ref<const std::string&>();
    }
  }
  throw ExprError(fmt::format(
      "An expression attribute name used in the document path is not defined; attribute name: {}",
      key));
}

const Value& Placeholders::value(std::string_view key) {
  if (values_ && values_->is_object()) {
    auto it = values_->find(key);
    if (it != values_->end()) {
      used_values_.insert(std::string(key));
      return *it;
    }
  }
  throw ExprError(fmt::format(
      "An expression attribute value used in expression is not defined; attribute value: {}", key));
}

std::vector<std::string> Placeholders::unused_names() const {
  std::vector<std::string> out;
  if (names_ && names_->is_object()) {
    for (const auto& [k, v] : names_->items()) {
      if (!used_names_.count(k)) out.push_back(k);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Placeholders::unused_values() const {
  std::vector<std::string> out;
  if (values_ && values_->is_object()) {
    for (const auto& [k, v] : values_->items()) {
      if (!used_values_.count(k)) out.push_back(k);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Condition parse_condition(std::string_view text, Placeholders& ph) {
  Parser p(text, ph);
  if (p.at_end()) throw ExprError("The expression can not be empty;");
  Condition c = p.condition();
  if (!p.at_end()) p.fail();
  return c;
}

Update parse_update(std::string_view text, Placeholders& ph) {
  Parser p(text, ph);
  if (p.at_end()) throw ExprError("The expression can not be empty;");
  return p.update();
}

std::vector<Path> parse_projection(std::string_view text, Placeholders& ph) {
  Parser p(text, ph);
  if (p.at_end()) throw ExprError("The expression can not be empty;");
  std::vector<Path> out;
  do {
    out.push_back(p.path());
  } while (p.accept(","));
  if (!p.at_end()) p.fail();
  return out;
}

}  // namespace nimbrel::expr
