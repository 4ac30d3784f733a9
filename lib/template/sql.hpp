// SQL mode: the text of the statement comes from the configuration; the
// value of every action is data and is written as a literal for the place
// where it lands, so it can never end a quoted literal or add a clause.
//   outside quotes      numbers as they are, text as '...' with ' doubled,
//                       bytes as X'..', true/false as 1/0, nil as NULL
//   inside '...'        the text with ' doubled
//   inside "..." / `...` the text with that quote doubled (an identifier)
//   inside [...]        the text without ]
//   inside comments     nothing
// NUL characters are dropped everywhere.
#pragma once

#include <string>
#include <string_view>

#include "lib/template/exec.hpp"

namespace velmora::tmpl::detail {

class SqlContext : public OutputContext {
 public:
  void WriteText(std::string& out, std::string_view text) override;
  void WriteValue(std::string& out, const Ev& value) override;
  void WriteString(std::string& out, std::string_view text) override;

 private:
  enum class State : uint8_t { Normal, Single, Double, Backtick, Bracket, LineComment, BlockComment };
  void appendText(std::string& out, std::string_view text) const;
  State state_ = State::Normal;
  char last_ = 0;
};

}  // namespace velmora::tmpl::detail
