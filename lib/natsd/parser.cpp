/*
 * Splits the byte stream of a NATS client into operations and passes them to handler_. Feed is a
 * state machine that takes pieces cut at any byte: it matches the keyword, then gathers the
 * argument line for processArg or skips the line, and for PUB and HPUB goes on to read a payload
 * of the announced size. Whatever must survive from one piece to the next is kept in members,
 * while a line or payload that lies whole within one piece is passed on as a view without copying.
 * Errors are final: after one, Feed reads nothing more.
 */
#include "lib/natsd/parser.hpp"

#include <array>
#include <cstring>

namespace natsd {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Up to four arguments; a fifth means too many.
struct Args {
  // The fifth slot only marks excess. Callers accept exact counts of four or less, so n == 5 fails
  // all their checks.
  std::array<std::string_view, 5> v{};
  size_t n = 0;
};

// Runs of separators count as one, so "foo  12" gives two arguments. The results are views into s
// and are valid only as long as it is.
Args split(std::string_view s) {
  Args a;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && separator(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && !separator(s[i])) ++i;
    if (a.n == a.v.size()) return a;
    a.v[a.n++] = s.substr(start, i - start);
  }
  return a;
}

}  // namespace

// Errors without a line of their own, such as Violation, give an empty view.
std::string_view ErrorLine(ParseError e) {
  switch (e) {
    case ParseError::UnknownOp:
      return "-ERR 'Unknown Protocol Operation'\r\n";
    case ParseError::ControlLine:
      return "-ERR 'maximum control line exceeded'\r\n";
    case ParseError::MaxPayload:
      return "-ERR 'Maximum Payload Violation'\r\n";
    default:
      return {};
  }
}

// Returns -1 for empty input, any non-digit (a sign included) or more than nine digits. The cap
// keeps the result at 999999999 or less, so the sum cannot overflow.
int64_t ParseSize(std::string_view s) {
  constexpr size_t kMaxDigits = 9;
  if (s.empty() || s.size() > kMaxDigits) return -1;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Picks the operation from its first letter, in either case, and leaves keyword_ at the letters
// still to match. A stray CR or LF between operations is an unknown operation too.
ParseError Parser::startOp(char c) {
  switch (upper(c)) {
    case 'C':
      op_ = Op::Connect, keyword_ = "ONNECT";
      break;
    case 'P':
      op_ = Op::None, keyword_ = nullptr;  // PUB, PING or PONG: the next letter tells
      break;
    case 'H':
      op_ = Op::HPub, keyword_ = "PUB";
      break;
    case 'S':
      op_ = Op::Sub, keyword_ = "UB";
      break;
    case 'U':
      op_ = Op::Unsub, keyword_ = "NSUB";
      break;
    case 'I':
      op_ = Op::Info, keyword_ = "NFO";
      break;
    case '+':
      op_ = Op::Ok, keyword_ = "OK";
      break;
    case '-':
      op_ = Op::Err, keyword_ = "ERR";
      break;
    default:
      return fail(ParseError::UnknownOp);
  }
  state_ = State::Keyword;
  return ParseError::None;
}

ParseError Parser::afterKeyword() {
  switch (op_) {
    case Op::Connect:
      // CONNECT may be followed directly by its argument; operations that go to NeedSpace must
      // have a blank first.
      state_ = State::SkipSpace;
      break;
    case Op::Ping:
    case Op::Pong:
    case Op::Ok:
      state_ = State::SkipLine;
      break;
    default:
      state_ = State::NeedSpace;
      break;
  }
  return ParseError::None;
}

// The number of arguments tells whether a reply subject is present: "PUB foo 5" has none, "PUB foo
// bar 5" replies to bar. On success the parser moves on to the payload.
ParseError Parser::processPub(std::string_view arg, bool headers) {
  Args a = split(arg);
  std::string_view subject, reply;
  int64_t hdr = 0, total = 0;
  if (headers) {
    if (!handler_.HeadersAllowed()) return fail(ParseError::Violation);
    if (a.n == 3) {
      subject = a.v[0], hdr = ParseSize(a.v[1]), total = ParseSize(a.v[2]);
    } else if (a.n == 4) {
      subject = a.v[0], reply = a.v[1], hdr = ParseSize(a.v[2]), total = ParseSize(a.v[3]);
    } else {
      return fail(ParseError::Violation);
    }
    // The total includes the headers. "HPUB foo 12 17" means 12 header bytes and 5 of body, so a
    // header size above the total is impossible.
    if (hdr < 0 || total < 0 || hdr > total) return fail(ParseError::Violation);
  } else {
    if (a.n == 2) {
      subject = a.v[0], total = ParseSize(a.v[1]);
    } else if (a.n == 3) {
      subject = a.v[0], reply = a.v[1], total = ParseSize(a.v[2]);
    } else {
      return fail(ParseError::Violation);
    }
    if (total < 0) return fail(ParseError::Violation);
  }
  if (total > limits_.maxPayload) return fail(ParseError::MaxPayload);
  // Copied because arg views the current line, which may be gone by the time the payload is
  // complete.
  subject_.assign(subject);
  reply_.assign(reply);
  hdrLen_ = static_cast<size_t>(hdr);
  size_ = static_cast<size_t>(total);
  payload_.clear();
  state_ = State::Payload;
  return ParseError::None;
}

ParseError Parser::processArg(std::string_view arg) {
  // Also covers lines that arrived whole in one piece, which the check on the gathered argument in
  // Feed does not see.
  if (arg.size() > limits_.maxControlLine) return fail(ParseError::ControlLine);
  // Set before the dispatch because processPub replaces it with Payload; setting it afterwards
  // would lose the payload state.
  state_ = State::Start;
  switch (op_) {
    case Op::Connect:
      if (!handler_.OnConnect(arg)) return fail(ParseError::Violation);
      return ParseError::None;
    case Op::Pub:
      return processPub(arg, false);
    case Op::HPub:
      return processPub(arg, true);
    case Op::Sub: {
      Args a = split(arg);
      // Stays false when the count is neither two nor three, so a malformed SUB fails just like
      // one the handler refuses.
      bool ok = false;
      if (a.n == 2) ok = handler_.OnSub(a.v[0], {}, a.v[1]);
      if (a.n == 3) ok = handler_.OnSub(a.v[0], a.v[1], a.v[2]);
      return ok ? ParseError::None : fail(ParseError::Violation);
    }
    case Op::Unsub: {
      Args a = split(arg);
      if (a.n == 1) {
        handler_.OnUnsub(a.v[0], 0);
      } else if (a.n == 2) {
        // The handler gets 0 when no count was given and -1 when the count is not a valid number.
        handler_.OnUnsub(a.v[0], ParseSize(a.v[1]));
      } else {
        return fail(ParseError::Violation);
      }
      return ParseError::None;
    }
    case Op::Info:
      return ParseError::None;  // a client's INFO carries nothing for us
    default:
      return fail(ParseError::Violation);  // -ERR from a client ends it
  }
}

// Takes the next piece of the stream. Views given to the handler point into this piece or into the
// parser's buffers, so they are valid only during the callback.
ParseError Parser::Feed(std::string_view data) {
  if (failed_ != ParseError::None) return failed_;
  const size_t n = data.size();
  size_t i = 0;
  size_t argStart = 0;  // where the argument starts in this piece
  std::string_view payloadView;
  bool payloadHere = false;  // payloadView points into this piece

  while (i < n) {
    const char c = data[i];
    switch (state_) {
      case State::Start:
        if (ParseError e = startOp(c); e != ParseError::None) return e;
        ++i;
        break;
      case State::Keyword:
        if (keyword_ == nullptr) {  // after 'P'
          const char u = upper(c);
          if (u == 'U') {
            op_ = Op::Pub, keyword_ = "B";
          } else if (u == 'I') {
            op_ = Op::Ping, keyword_ = "NG";
          } else if (u == 'O') {
            op_ = Op::Pong, keyword_ = "NG";
          } else {
            return fail(ParseError::UnknownOp);
          }
          ++i;
          break;
        }
        if (upper(c) != *keyword_) return fail(ParseError::UnknownOp);
        ++i;
        // keyword_ points into a string literal and advances one letter per match, so a keyword
        // split between pieces resumes where it stopped.
        if (*++keyword_ == '\0') afterKeyword();
        break;
      case State::NeedSpace:
        if (!blank(c)) return fail(ParseError::UnknownOp);
        state_ = State::SkipSpace;
        ++i;
        break;
      case State::SkipSpace:
        if (blank(c)) {
          ++i;
          break;
        }
        // The byte is not consumed: it may be the newline of an empty argument, which the Arg
        // state has to see.
        state_ = State::Arg;
        arg_.clear();
        argStart = i;
        break;
      case State::Arg: {
        const void* nl = std::memchr(data.data() + i, '\n', n - i);
        if (nl == nullptr) {
          // Keeps the unfinished line for the next piece, where argStart is 0 again. A non-empty
          // arg_ later shows that the line began earlier.
          arg_.append(data.substr(argStart));
          // One byte more for the line's own carriage return.
          if (arg_.size() > limits_.maxControlLine + 1) return fail(ParseError::ControlLine);
          i = n;
          break;
        }
        const size_t j = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
        std::string_view line;
        if (arg_.empty()) {
          line = data.substr(argStart, j - argStart);
        } else {
          arg_.append(data.substr(argStart, j - argStart));
          line = arg_;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        i = j + 1;
        if (ParseError e = processArg(line); e != ParseError::None) return e;
        break;
      }
      // The rest of the line is ignored, whatever it holds, and the handler is called only once
      // the newline has arrived.
      case State::SkipLine: {
        const void* nl = std::memchr(data.data() + i, '\n', n - i);
        if (nl == nullptr) {
          i = n;
          break;
        }
        i = static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
        state_ = State::Start;
        if (op_ == Op::Ping) handler_.OnPing();
        if (op_ == Op::Pong) handler_.OnPong();
        break;
      }
      case State::Payload:
        // A payload lying whole in this piece is only viewed. This also handles size 0, where the
        // view is empty and the closing CR comes next.
        if (payload_.empty() && !payloadHere && n - i >= size_) {
          payloadView = data.substr(i, size_);
          payloadHere = true;
          i += size_;
          state_ = State::PayloadCR;
          break;
        } else {
          // Gathers a split payload without taking bytes past its end. With size 10 and 4 bytes
          // buffered, at most 6 more are taken, and the rest is left for the CR and LF checks.
          const size_t take = std::min(size_ - payload_.size(), n - i);
          payload_.append(data.substr(i, take));
          i += take;
          if (payload_.size() == size_) state_ = State::PayloadCR;
        }
        break;
      case State::PayloadCR:
        if (c != '\r') return fail(ParseError::UnknownOp);
        state_ = State::PayloadLF;
        ++i;
        break;
      case State::PayloadLF: {
        if (c != '\n') return fail(ParseError::UnknownOp);
        ++i;
        state_ = State::Start;
        // The body includes any headers; hdrLen_ tells the handler where they end and is 0 for
        // PUB.
        std::string_view body = payloadHere ? payloadView : std::string_view(payload_);
        payloadHere = false;
        handler_.OnMsg(subject_, reply_, hdrLen_, body);
        payload_.clear();
        break;
      }
    }
  }
  // A payload read whole here but not yet ended must outlive this piece.
  if (payloadHere) payload_.assign(payloadView);
  return ParseError::None;
}

}  // namespace natsd
