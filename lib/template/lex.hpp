// Lexer of the template language: splits a template text into items (text,
// delimiters, and the tokens inside actions). Internal to lib/template.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::tmpl::detail {

enum class ItemType {
  Error,         // text holds the message
  Bool,          // true or false
  Char,          // a printable ASCII character not otherwise used (',')
  CharConstant,  // 'x'
  Comment,
  Complex,       // 1+2i
  Assign,        // =
  Declare,       // :=
  Eof,
  Field,         // .Name
  Identifier,    // a function name
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,  // $ or $name
  // Keywords follow; ItemString prints them as <word>.
  Keyword,
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type = ItemType::Eof;
  size_t pos = 0;     // byte offset in the input
  std::string_view val;  // points into the input (or into the lexer's message)
  int line = 1;       // line of the item's start
};

// The item as parse errors print it: EOF, <keyword>, or a quoted text.
std::string ItemString(const Item& item);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}
  Item Next();

 private:
  enum class State { Text, InsideAction, Done };

  Item emit(ItemType t);
  Item errorf(std::string message);
  Item lexText();
  Item lexLeftDelim();
  Item lexComment();
  Item lexRightDelim(bool trim);
  Item lexInsideAction();
  Item lexSpace();
  Item lexIdentifier();
  Item lexFieldOrVariable(ItemType t);
  Item lexQuote(char quote, ItemType t, const char* unterminated);
  Item lexRawQuote();
  Item lexNumber();
  bool scanNumber();
  bool atTerminator() const;
  bool atRightDelim(bool& trim) const;
  int lineAt(size_t pos);

  std::string_view input_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int parenDepth_ = 0;
  State state_ = State::Text;
  std::string message_;  // storage of the last error text
  size_t linePos_ = 0;   // lineAt caches its last answer
  int line_ = 1;
};

// Character classes shared with the parser.
bool IsSpace(char c);
bool IsAlphaNumeric(char32_t r);

}  // namespace velmora::tmpl::detail
