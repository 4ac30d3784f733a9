// The NATS client protocol as a byte-at-a-time state machine: control lines
// (CONNECT, PUB, HPUB, SUB, UNSUB, PING, PONG, INFO, +OK, -ERR) and message
// payloads, fed in pieces as they arrive. It allocates nothing per message
// when a whole message lies in one piece, and never buffers more than one
// control line or one payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace natsd {

// How a parse ends the connection, when it does.
enum class ParseError {
  None,
  UnknownOp,    // "-ERR 'Unknown Protocol Operation'"
  ControlLine,  // "-ERR 'maximum control line exceeded'"
  MaxPayload,   // "-ERR 'Maximum Payload Violation'"
  Violation,    // a malformed line the server closes on without a word
};

// The text the server sends for an error, with its line ending; empty for
// Violation and None.
std::string_view ErrorLine(ParseError e);

struct ParserLimits {
  int64_t maxPayload = 1024 * 1024;
  size_t maxControlLine = 4096;
};

// Receives what the parser recognises. A handler returning false ends the
// parse with ParseError::Violation.
class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  virtual bool OnConnect(std::string_view json) = 0;
  virtual void OnPing() = 0;
  virtual void OnPong() {}
  virtual bool OnSub(std::string_view subject, std::string_view queue, std::string_view sid) = 0;
  // max: the second argument read as a size (-1 when it is not one), 0
  // when absent.
  virtual void OnUnsub(std::string_view sid, int64_t max) = 0;
  // Whether HPUB is allowed now (the client declared headers).
  virtual bool HeadersAllowed() const = 0;
  // One published message; data holds the headers (hdrLen bytes, 0 for a
  // PUB) followed by the payload.
  virtual void OnMsg(std::string_view subject, std::string_view reply, size_t hdrLen, std::string_view data) = 0;
};

class Parser {
 public:
  Parser(ParserHandler& handler, ParserLimits limits) : handler_(handler), limits_(limits) {}

  // Parses the next piece. After an error the parser stays failed and
  // returns that error again.
  ParseError Feed(std::string_view data);

 private:
  enum class State : uint8_t {
    Start,
    Keyword,     // matching the rest of an operation name
    NeedSpace,   // a blank must follow the name
    SkipSpace,   // blanks before the argument
    Arg,         // the argument, up to the line end
    SkipLine,    // PING, PONG, +OK: everything up to the line end
    Payload,
    PayloadCR,
    PayloadLF,
  };
  enum class Op : uint8_t { None, Connect, Pub, HPub, Sub, Unsub, Ping, Pong, Ok, Err, Info };

  ParseError fail(ParseError e) {
    failed_ = e;
    return e;
  }
  ParseError startOp(char c);
  ParseError afterKeyword();
  ParseError processArg(std::string_view arg);
  ParseError processPub(std::string_view arg, bool headers);
  ParseError endLine();

  ParserHandler& handler_;
  const ParserLimits limits_;
  State state_ = State::Start;
  Op op_ = Op::None;
  const char* keyword_ = nullptr;  // the rest of the name still to match
  std::string arg_;                // the argument when it spans pieces
  bool argSplit_ = false;
  // The message being read.
  std::string subject_, reply_;
  size_t hdrLen_ = 0;
  size_t size_ = 0;
  std::string payload_;  // when the payload spans pieces
  ParseError failed_ = ParseError::None;
};

// A size as the protocol writes it: 1 to 9 decimal digits; -1 otherwise.
int64_t ParseSize(std::string_view s);

}  // namespace natsd
