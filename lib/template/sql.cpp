/*
 * Tracks, character by character, which SQL quote or comment the output stands in, and writes
 * values in the form that place calls for. Only WriteText moves the state, so template text and
 * values must arrive in output order. State and last character outlive each call, so a quote
 * opened in one piece of text still governs the values and text after it.
 */
#include "lib/template/sql.hpp"

#include <cmath>

#include "base/hex.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::tmpl::detail {

// A doubled quote needs no case of its own: in 'a''b' the second quote returns to Normal and the
// third opens Single again.
void SqlContext::WriteText(std::string& out, std::string_view text) {
  out.append(text);
  for (char c : text) {
    switch (state_) {
      case State::Normal:
        if (c == '\'') {
          state_ = State::Single;
        } else if (c == '"') {
          state_ = State::Double;
        } else if (c == '`') {
          state_ = State::Backtick;
        } else if (c == '[') {
          state_ = State::Bracket;
        } else if (c == '-' && last_ == '-') {
          state_ = State::LineComment;
        } else if (c == '*' && last_ == '/') {
          state_ = State::BlockComment;
          c = 0;  // "/*/" does not close it
        }
        break;
      case State::Single:
        if (c == '\'') state_ = State::Normal;
        break;
      case State::Double:
        if (c == '"') state_ = State::Normal;
        break;
      case State::Backtick:
        if (c == '`') state_ = State::Normal;
        break;
      case State::Bracket:
        if (c == ']') state_ = State::Normal;
        break;
      case State::LineComment:
        if (c == '\n') state_ = State::Normal;
        break;
      case State::BlockComment:
        if (c == '/' && last_ == '*') {
          state_ = State::Normal;
          c = 0;
        }
        break;
    }
    last_ = c;
  }
}

void SqlContext::appendText(std::string& out, std::string_view text) const {
  // Stays 0 inside brackets, where a closing ] is dropped rather than doubled.
  char quote = state_ == State::Single ? '\'' : state_ == State::Double ? '"' : state_ == State::Backtick ? '`' : 0;
  for (char c : text) {
    if (c == '\0') continue;
    if (state_ == State::Bracket && c == ']') continue;
    if (quote && c == quote) out += quote;
    out += c;
  }
}

void SqlContext::WriteString(std::string& out, std::string_view text) {
  if (state_ == State::LineComment || state_ == State::BlockComment) return;
  if (state_ == State::Normal) {
    out += '\'';
    for (char c : text) {
      if (c == '\0') continue;
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    last_ = '\'';
    return;
  }
  appendText(out, text);
}

void SqlContext::WriteValue(std::string& out, const Ev& ev) {
  if (state_ == State::LineComment || state_ == State::BlockComment) return;
  const Value& v = ev.v;
  if (state_ != State::Normal) {
    // Nil inside quotes adds nothing, since the word NULL would become part of the quoted text.
    if (ev.missing || v.IsNil()) return;
    appendText(out, v.Is(Kind::String) ? v.AsString() : fmt::FormatValue(v));
    return;
  }
  if (ev.missing || v.IsNil()) {
    out += "NULL";
  } else if (v.IsInteger()) {
    fmt::AppendValue(out, v);
  } else if (v.IsFloat()) {
    double d = v.Is(Kind::Float32) ? v.AsFloat32() : v.AsFloat64();
    // NaN and infinity have no plain numeric literal, so they become NULL.
    if (std::isfinite(d)) {
      fmt::AppendValue(out, v);
    } else {
      out += "NULL";
    }
  } else if (v.Is(Kind::Bool)) {
    out += v.AsBool() ? '1' : '0';
  } else if (v.Is(Kind::Bytes)) {
    out += "X'";
    for (uint8_t b : v.AsBytes()) {
      hex::AppendByte(out, b, true);
    }
    out += '\'';
  } else {
    WriteString(out, v.Is(Kind::String) ? v.AsString() : fmt::FormatValue(v));
    return;
  }
  // The value now separates the text on either side: without this reset, the two dashes in
  // "-{{.N}}-" would count as the start of a comment.
  last_ = 0;
}

}  // namespace velmora::tmpl::detail
