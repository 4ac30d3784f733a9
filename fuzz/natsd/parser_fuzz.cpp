// libFuzzer target: the natsd protocol parser over arbitrary bytes, fed
// whole and again in two pieces split at the first byte's value; both
// must end alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/natsd/parser.hpp"
#include "lib/natsd/sublist.hpp"

namespace {

class Sink : public natsd::ParserHandler {
 public:
  size_t events = 0;
  natsd::Sublist subs;
  // The comma operator counts the event before the result is returned, so a refused connect is
  // counted too.
  bool OnConnect(std::string_view json) override { return ++events, !json.empty(); }
  void OnPing() override { ++events; }
  bool OnSub(std::string_view subject, std::string_view, std::string_view) override {
    natsd::Subscription s;
    s.subject.assign(subject);
    // The subscription lives on this function's stack, so it is taken out again before the
    // function returns.
    if (subs.Insert(&s)) subs.Remove(&s);
    return ++events, true;
  }
  void OnUnsub(std::string_view, int64_t) override { ++events; }
  bool HeadersAllowed() const override { return true; }
  void OnMsg(std::string_view subject, std::string_view, size_t hdrLen, std::string_view data) override {
    if (hdrLen > data.size()) std::abort();
    subs.Match(subject);
    ++events;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const natsd::ParserLimits limits{.maxPayload = 4096, .maxControlLine = 256};
  Sink whole, pieces;
  natsd::Parser a(whole, limits), b(pieces, limits);
  natsd::ParseError ea = a.Feed(input);
  // The modulus is size + 1, so the cut can fall at either end: with 10 bytes and a first byte of
  // 25, 25 % 11 = 3 splits them into 3 and 7.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  natsd::ParseError eb = b.Feed(input.substr(0, cut));
  // The second piece is fed only if the first ended without an error, so that eb keeps the first
  // error met.
  if (eb == natsd::ParseError::None) eb = b.Feed(input.substr(cut));
  if (ea != eb || whole.events != pieces.events) std::abort();
  return 0;
}
