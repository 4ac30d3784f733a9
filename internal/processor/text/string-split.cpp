// string.split: cuts a text at every occurrence of a separator.
#include "internal/processor/processor.hpp"
#include "base/utf8.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "string.split";

struct Params {
  std::string Separator;
};

const config::ParamTable<Params> kParams(kType, config::String("separator", &Params::Separator).Title("Separator").Required());

// With a separator there is at least one piece, and empty pieces are kept: "a,,b" at "," gives
// "a", "" and "b", and an empty text gives one empty piece. With an empty separator, an empty text
// gives no pieces.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One piece per UTF-8 sequence; a stray byte is a piece of its own.
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
      // Decode sets n to the length of the sequence at i, which moves the loop on.
      utf8::Decode(s, i, n);
      out.push_back(s.substr(i, n));
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    out.push_back(s.substr(start, at - start));
    // Goes on behind the whole separator, so matches do not overlap: "aaa" at "aa" gives "" and
    // "a".
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

class StringSplit : public ProcessorBase {
 public:
  StringSplit(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}
  Error Process(const Context&, WrappedPayload& wp) const override {
    if (!wp.Payload.Is(Kind::String)) return Fail(wp, Error::New("string.split only accepts a string"));
    wp.Payload = Value::OfStringList(Split(wp.Payload.AsString(), P.Separator));
    return Error();
  }
  const Params P;
};

const bool registered = RegisterProcessor<StringSplit>("Split String", kParams);

}  // namespace
}  // namespace velmora::processor
