// Rendering cost of compiled templates: time per iteration is the time of one
// render into a fresh buffer (ns per render).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lib/template/template.hpp"

namespace {

using namespace velmora;

// The route envelope as a record: Payload, Source, End, Modules, Router.
struct Envelope final : Record {
  Value payload;
  Value source;
  const RecordType& Type() const override {
    // Built once and shared by all envelopes, so the field table adds nothing to each render. The
    // getters cast without a check, which holds because only Envelope returns this type.
    static const RecordType type{
        .typeName = "common.WrappedPayload",
        .byReference = false,
        .fields =
            {
                {.name = "Payload", .get = [](const Record& r) { return static_cast<const Envelope&>(r).payload; }},
                {.name = "Source", .get = [](const Record& r) { return static_cast<const Envelope&>(r).source; }},
                {.name = "End", .get = [](const Record&) { return Value::OfBool(false); }},
                {.name = "Modules", .get = [](const Record&) { return Value(); }},
                {.name = "Router", .get = [](const Record&) { return Value(); }},
            },
        .methods = {},
        .textForm = nullptr,
        .jsonForm = nullptr,
    };
    return type;
  }
};

// Source is the same in every benchmark, so the printf case renders "udp-in-5" whatever its
// payload is.
Value envelope(Value payload) {
  auto e = std::make_shared<Envelope>();
  e->payload = std::move(payload);
  e->source = Value::OfString("udp-in");
  return Value::OfRecord(std::move(e));
}

// Parses once before the timed loop, so only Execute is measured. A template that fails to parse
// marks the benchmark as skipped with the parser's message.
void render(benchmark::State& state, const char* text, Value dot, tmpl::Mode mode = tmpl::Mode::Text) {
  auto t = tmpl::Template::Parse("bench", text, mode);
  if (!t.ok()) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = t->Execute(dot);
    benchmark::DoNotOptimize(out);
  }
  // Set after the loop, when the iteration count is final. The library divides it by the elapsed
  // time: 1,000,000 renders in 0.5 s show as 2M/s.
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Payload(benchmark::State& state) { render(state, "{{.Payload}}", envelope(Value::OfString("/stage/fader/1"))); }
BENCHMARK(BM_Payload);

void BM_Printf(benchmark::State& state) {
  render(state, "{{printf \"%s-%d\" .Source 5}}", envelope(Value::OfString("x")));
}
BENCHMARK(BM_Printf);

// Each payload lookup takes two steps, first the record field and then the map key.
void BM_FieldChainAndText(benchmark::State& state) {
  Map m{{"host", Value::OfString("10.0.0.5")}, {"port", Value::OfFloat64(8000)}};
  render(state, "http://{{.Payload.host}}:{{.Payload.port}}/api/{{.Source}}", envelope(Value::OfMap(std::move(m))));
}
BENCHMARK(BM_FieldChainAndText);

// Index 0 counts as false in the if, so a comma precedes every element but the first: 0,1,2 up to
// 15.
void BM_RangeOverList(benchmark::State& state) {
  List l;
  for (int i = 0; i < 16; ++i) l.push_back(Value::OfInt(i));
  render(state, "{{range $i, $e := .Payload}}{{if $i}},{{end}}{{$e}}{{end}}", envelope(Value::OfList(std::move(l))));
}
BENCHMARK(BM_RangeOverList);

// The same value lands in a quoted attribute and in element text, so both kinds of HTML context
// are rendered.
void BM_HtmlPayload(benchmark::State& state) {
  render(state, "<p title=\"{{.Payload}}\">{{.Payload}}</p>", envelope(Value::OfString("a+b<c")), tmpl::Mode::Html);
}
BENCHMARK(BM_HtmlPayload);

// Times parsing alone: the template is parsed anew in each iteration and never executed.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto t = tmpl::Template::Parse("bench", "{{if .Payload}}{{printf \"%s-%d\" .Source 5}}{{else}}none{{end}}");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
