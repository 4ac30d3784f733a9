/*
 * Drives a router from the outside: each router is built from JSON text by Cfg, then given inputs,
 * outputs, events or config updates, and the tests check what comes back as results, published
 * events, log lines and trace spans. Recorder and LogCapture collect what the router emits,
 * possibly on other threads, so both guard their data with a mutex. Tests that read the events of
 * a dispatch or an output call FlushEvents first. The log sink, the trace processor and the named
 * call counters live outside the router, so tests undo what they set and use counter names of
 * their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/module/module.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "tests/unit/router/test_types.hpp"
#include "velmora/router.hpp"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FindTestModule;

// ASSERT cannot be used in a function that returns a value, so a failed check here is reported but
// does not end the test. Callers must therefore pass text that decodes and forms a valid config.
config::Config Cfg(const std::string& jsonText) {
  auto v = json::Decode(jsonText);
  EXPECT_TRUE(v.ok()) << jsonText;
  auto c = config::FromValue(*v);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// Collects events as their JSON text.
class Recorder : public EventDestination {
 public:
  explicit Recorder(bool fail = false) : fail_(fail) {}
  // Records first and fails afterwards, so a Recorder built with fail set still shows what it was
  // handed. Both vectors grow under one lock, which keeps entry i of events_ and of types_ about
  // the same event.
  Error Send(const Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(*e.ToJSON());
    types_.push_back(e.Type);
    if (fail_) return Error::New("destination gone");
    return Error();
  }
  // Returns a copy taken under the lock, so the caller can index and compare it while further
  // events arrive.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  bool fail_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> types_;
};

// Captures log lines for the duration of a test.
class LogCapture {
 public:
  // The sink is global and holds this pointer, so two captures must not be alive at once: the
  // second would take over the lines, and its end would remove the sink altogether.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the sink before the members it uses are destroyed.
  ~LogCapture() { log::SetSink(nullptr); }
  // Joins the lines as they came, adding no separator, so that one substring check covers the
  // whole capture.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a router's Start in a thread for the test's lifetime.
class Running {
 public:
  // Keeps a reference, so it must be declared after the router it runs; it is then destroyed, and
  // the thread joined, before the router goes away.
  explicit Running(Router& r) : router_(r) {
    thread_ = std::thread([this] { router_.Start(Context::Background()); });
  }
  // Stop has to come before join, because Start runs on a background context that nobody cancels
  // and the join would wait for it forever. This also holds if the thread has not reached Start
  // yet, since an early stop is remembered.
  ~Running() {
    router_.Stop();
    thread_.join();
  }

 private:
  Router& router_;
  std::thread thread_;
};

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return testing::WaitUntil(pred, limit);
}

// Five modules give four errors: entry 1 has an unknown type, entry 2 repeats the id "a", entry 3
// has an empty id and entry 4 refuses its params. Positions count the entries of the config,
// including those that succeed.
TEST(NewRouter, EntriesThatFailAreReportedWithTheirPositions) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[
      {"id":"a","type":"test.source"},
      {"id":"b","type":"no.such.type"},
      {"id":"a","type":"test.source"},
      {"id":"","type":"no.such.type"},
      {"id":"c","type":"test.source","params":{"refuse":true}}],
    "routes":[
      {"input":"a","processors":[{"type":"test.end"}]},
      {"input":"a","processors":[{"type":"nope"},{"type":"test.append"}]},
      {"input":"a","processors":[{"type":"test.append"}]}]})"));
  ASSERT_TRUE(b.moduleErrors);
  ASSERT_EQ(b.moduleErrors->size(), 4u);
  EXPECT_EQ((*b.moduleErrors)[0].Index, 1);
  EXPECT_EQ((*b.moduleErrors)[0].Error, "module type not defined");
  EXPECT_EQ((*b.moduleErrors)[1].Index, 2);
  EXPECT_EQ((*b.moduleErrors)[1].Error, "module id already exists");
  // Entry 3 also has an unknown type, yet the empty id is what gets reported, so the id is checked
  // before the type.
  EXPECT_EQ((*b.moduleErrors)[2].Error, "module id cannot be empty");
  EXPECT_EQ((*b.moduleErrors)[3].Error, "test.source refuse error: refused");
  EXPECT_EQ((*b.moduleErrors)[3].Config.Id, "c");
  ASSERT_TRUE(b.routeErrors);
  // Route 1 has two bad processors, "nope" and a test.append without its suffix, but yields one
  // error: building a route ends at its first bad processor.
  ASSERT_EQ(b.routeErrors->size(), 2u);
  EXPECT_EQ((*b.routeErrors)[0].Index, 1);
  EXPECT_EQ((*b.routeErrors)[0].Error, "problem loading processor registration for processor type: nope");
  EXPECT_EQ((*b.routeErrors)[1].Error, "test.append suffix error: not found");
}

// The lists are absent rather than present and empty, so a caller can test for failure without
// looking at a size.
TEST(NewRouter, NothingFailedGivesAbsentLists) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"a","type":"test.source"}]})"));
  EXPECT_FALSE(b.moduleErrors);
  EXPECT_FALSE(b.routeErrors);
}

TEST(Dispatch, TwoMatchingRoutesOneFailing) {
  auto b = Router::NewRouter(Cfg(R"({"routes":[
      {"input":"src","processors":[{"type":"test.append","params":{"suffix":"!"}}]},
      {"input":"other","processors":[]},
      {"input":"src","processors":[{"type":"test.fail","params":{"message":"filter.regex processor only accepts a string"}}]}]})"));
  auto rec = std::make_shared<Recorder>();
  b.router->AddEventDestination(rec);
  LogCapture logs;
  auto r = b.router->HandleInput(Context::Background(), "src", Value::OfString("x"));
  EXPECT_TRUE(r.matched);
  ASSERT_EQ(r.errors.size(), 1u);
  // The position counts all routes, not just the matching ones: the failing route is the second
  // match for "src" but sits at 2 because "other" lies between them.
  EXPECT_EQ(r.errors[0].Index, 2);
  EXPECT_EQ(r.errors[0].ProcessError.Message(), "filter.regex processor only accepts a string");
  EXPECT_FALSE(r.errors[0].OutputError);
  EXPECT_FALSE(r.errors[0].InputError);
  b.router->FlushEvents();
  auto events = rec->Events();
  // One input event plus one for each of the two matching routes; the route for "other" publishes
  // nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"type":"input","data":{"source":"src"}})");
  // The input event comes first, but the two routes may finish in either order, so their events
  // are looked for anywhere in the list.
  EXPECT_THAT(events, ::testing::Contains(R"({"type":"route","data":{"index":0}})"));
  EXPECT_THAT(events, ::testing::Contains(
                          R"({"type":"route","data":{"index":2},"error":"filter.regex processor only accepts a string"})"));
  EXPECT_THAT(logs.All(), HasSubstr("msg=\"unable to process input\" component=router route=2 source=src "
                                    "error=\"filter.regex processor only accepts a string\""));
}

TEST(Dispatch, NoMatchPublishesOnlyInput) {
  auto b = Router::NewRouter(Cfg(R"({"routes":[{"input":"a","processors":[]}]})"));
  auto rec = std::make_shared<Recorder>();
  b.router->AddEventDestination(rec);
  // Input names are compared with case, so "A" does not reach the route on "a". An unmatched input
  // is no error; it shows in the matched flag.
  auto r = b.router->HandleInput(Context::Background(), "A", Value());
  EXPECT_FALSE(r.matched);
  EXPECT_TRUE(r.errors.empty());
  b.router->FlushEvents();
  EXPECT_THAT(rec->Types(), ElementsAre("input"));
}

// Two numberings meet here. Build errors use the position in the config, so the broken route is 0;
// it is then left out of the live list, and the route behind it, 1 in the config, also reports as
// 0 when it fails.
TEST(Dispatch, PositionsAreLivePositions) {
  auto b = Router::NewRouter(Cfg(R"({"routes":[
      {"input":"a","processors":[{"type":"nope"}]},
      {"input":"a","processors":[{"type":"test.fail"}]}]})"));
  ASSERT_TRUE(b.routeErrors);
  EXPECT_EQ((*b.routeErrors)[0].Index, 0);
  auto r = b.router->HandleInput(Context::Background(), "a", Value());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].Index, 0);
}

// Ending a route early counts as success: the input is still matched, there is no error, and the
// processor behind test.end is not called.
TEST(Dispatch, EndStopsTheRouteQuietly) {
  auto b = Router::NewRouter(Cfg(R"({"routes":[{"input":"a","processors":[
      {"type":"test.end"},{"type":"test.count","params":{"name":"after-end"}}]}]})"));
  auto r = b.router->HandleInput(Context::Background(), "a", Value());
  EXPECT_TRUE(r.matched);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(testing::ProcessorCalls("after-end"), 0);
}

TEST(Dispatch, ManyRoutesOfOneInputAllRun) {
  std::string routes;
  for (int i = 0; i < 16; ++i) {
    if (i) routes += ",";
    routes += R"({"input":"a","processors":[{"type":"test.count","params":{"name":"fan"}}]})";
  }
  auto b = Router::NewRouter(Cfg(R"({"routes":[)" + routes + "]}"));
  for (int i = 0; i < 50; ++i) b.router->HandleInput(Context::Background(), "a", Value());
  // Read without waiting, because HandleInput returns after its routes have run: 16 routes times
  // 50 inputs is 800 calls.
  EXPECT_EQ(testing::ProcessorCalls("fan"), 16 * 50);
}

// Covers the three ways an output can fail, in this order: no such module, a module that takes no
// output, and a module that returns an error of its own, which is passed on unchanged.
TEST(Output, ErrorsOfTheRouterAndOfTheModule) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[
      {"id":"src","type":"test.source"},
      {"id":"ok","type":"test.sink"},
      {"id":"bad","type":"test.sink","params":{"fail":true}}]})"));
  auto rec = std::make_shared<Recorder>();
  b.router->AddEventDestination(rec);
  LogCapture logs;
  Context ctx;
  EXPECT_EQ(b.router->HandleOutput(ctx, "missing", Value()).Message(), "no module found for destination id");
  EXPECT_EQ(b.router->HandleOutput(ctx, "src", Value()).Message(), "module does not support output");
  EXPECT_EQ(b.router->HandleOutput(ctx, "bad", Value()).Message(), "sink refused");
  EXPECT_FALSE(b.router->HandleOutput(ctx, "ok", Value::OfInt(4)));
  auto sink = std::dynamic_pointer_cast<testing::SinkModule>(FindTestModule("ok"));
  ASSERT_TRUE(sink);
  ASSERT_EQ(sink->Received().size(), 1u);
  EXPECT_EQ(sink->Received()[0].AsInt(), 4);
  b.router->FlushEvents();
  // Failed outputs publish an event too, with the error attached. The list must match the order of
  // the four calls above.
  EXPECT_THAT(rec->Events(),
              ElementsAre(R"({"type":"output","data":{"destination":"missing"},"error":"no module found for destination id"})",
                          R"({"type":"output","data":{"destination":"src"},"error":"module does not support output"})",
                          R"({"type":"output","data":{"destination":"bad"},"error":"sink refused"})",
                          R"({"type":"output","data":{"destination":"ok"}})"));
  std::string all = logs.All();
  EXPECT_THAT(all, HasSubstr("msg=\"no module found for destination id\" component=router destinationId=missing"));
  EXPECT_THAT(all, HasSubstr("msg=\"module output encountered error\" component=router module=bad error=\"sink refused\""));
}

TEST(Events, OrderOfOneInputWithOutputAndNestedInput) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"sink","type":"test.sink"}],"routes":[
      {"input":"a","processors":[{"type":"test.output","params":{"module":"sink"}},
                                 {"type":"test.input","params":{"source":"inner"}}]},
      {"input":"inner","processors":[{"type":"test.fail"}]}]})"));
  auto rec = std::make_shared<Recorder>();
  b.router->AddEventDestination(rec);
  auto r = b.router->HandleInput(Context::Background(), "a", Value::OfString("v"));
  // The result holds the outer route's error alone. The inner failure, "boom" at route 1, shows up
  // as an event, while the caller sees test.input's own message.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].ProcessError.Message(), "test.input failed to send input");
  b.router->FlushEvents();
  // A route's event is published when the route ends, so the inner route 1 comes before the outer
  // route 0 that was waiting for it.
  EXPECT_THAT(rec->Events(),
              ElementsAre(R"({"type":"input","data":{"source":"a"}})",
                          R"({"type":"output","data":{"destination":"sink"}})",
                          R"({"type":"input","data":{"source":"inner"}})",
                          R"({"type":"route","data":{"index":1},"error":"boom"})",
                          R"({"type":"route","data":{"index":0},"error":"test.input failed to send input"})"));
}

TEST(Events, FailingDestinationDoesNotStopTheNext) {
  auto b = Router::NewRouter(Cfg("{}"));
  auto bad = std::make_shared<Recorder>(true);
  auto good = std::make_shared<Recorder>();
  // The failing destination is added first, so that its error occurs before the good one has had
  // its turn.
  b.router->AddEventDestination(bad);
  b.router->AddEventDestination(good);
  LogCapture logs;
  b.router->HandleInput(Context::Background(), "x", Value());
  b.router->FlushEvents();
  EXPECT_THAT(good->Types(), ElementsAre("input"));
  EXPECT_THAT(logs.All(), HasSubstr("msg=\"failed to send event\" component=router error=\"destination gone\""));
}

TEST(Events, PingIsAnsweredToTheSenderOnly) {
  auto b = Router::NewRouter(Cfg("{}"));
  auto one = std::make_shared<Recorder>();
  auto two = std::make_shared<Recorder>();
  b.router->AddEventDestination(one);
  b.router->AddEventDestination(two);
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  b.router->HandleEvent(Event{"ping", Value(), ""}, one.get());
  // The reply goes straight to the sender, so it can be read without FlushEvents.
  ASSERT_EQ(one->Events().size(), 1u);
  EXPECT_TRUE(two->Events().empty());
  auto pong = json::Decode(one->Events()[0]);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->AsMap().Find("type")->AsString(), "pong");
  double ts = pong->AsMap().Find("data")->AsMap().Find("timestamp")->AsFloat64();
  // The timestamp is in milliseconds since the epoch. It may not lie before the call, and the
  // minute of slack above leaves room for a slow machine.
  EXPECT_GE(ts, static_cast<double>(before));
  EXPECT_LT(ts, static_cast<double>(before) + 60000);
  EXPECT_EQ(one->Events()[0].find('.'), std::string::npos);  // whole milliseconds

  LogCapture logs;
  // Event types are compared with case: "Ping" gets a warning and no reply, so the count stays at
  // 1.
  b.router->HandleEvent(Event{"Ping", Value(), ""}, one.get());
  EXPECT_EQ(one->Events().size(), 1u);
  EXPECT_THAT(logs.All(), HasSubstr("level=WARN msg=\"unknown event type\" component=router eventType=Ping"));
}

// Each add makes its own registration, and a remove takes away one of them. After two adds and one
// remove, an input is delivered once.
TEST(Events, RemovingATwiceAddedDestinationRemovesOne) {
  auto b = Router::NewRouter(Cfg("{}"));
  auto d = std::make_shared<Recorder>();
  b.router->AddEventDestination(d);
  b.router->AddEventDestination(d);
  b.router->RemoveEventDestination(d.get());
  b.router->HandleInput(Context::Background(), "x", Value());
  b.router->FlushEvents();
  EXPECT_EQ(d->Events().size(), 1u);
  // The first of these takes the last registration; the second finds none and must do nothing. The
  // next input then leaves the count at 1.
  b.router->RemoveEventDestination(d.get());
  b.router->RemoveEventDestination(d.get());
  b.router->HandleInput(Context::Background(), "x", Value());
  b.router->FlushEvents();
  EXPECT_EQ(d->Events().size(), 1u);
}

TEST(Lifecycle, StopBeforeStartIsNotLost) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"s","type":"test.source"}]})"));
  b.router->Stop();
  std::thread t([&] { b.router->Start(Context::Background()); });
  t.join();  // returns without a second stop
  auto src = std::dynamic_pointer_cast<testing::SourceModule>(FindTestModule("s"));
  ASSERT_TRUE(src);
  // Whether the module was started at all is left open: 0 and 0 passes as well as 1 and 1. What
  // counts is that nothing started is still running once Start has returned.
  EXPECT_EQ(src->starts.load(), src->returns.load());
}

// Ends the router by cancelling the context given to Start, without calling Stop. Both modules
// must be running before the cancel, or a return count of 1 would prove nothing.
TEST(Lifecycle, StopEndsModulesThroughTheirContext) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"s1","type":"test.source"},{"id":"s2","type":"test.source"}]})"));
  auto s1 = std::dynamic_pointer_cast<testing::SourceModule>(FindTestModule("s1"));
  auto s2 = std::dynamic_pointer_cast<testing::SourceModule>(FindTestModule("s2"));
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&, c = ctx] { b.router->Start(c); });
  ASSERT_TRUE(s1->WaitStarted());
  ASSERT_TRUE(s2->WaitStarted());
  cancel();
  t.join();
  EXPECT_EQ(s1->returns.load(), 1);
  EXPECT_EQ(s2->returns.load(), 1);
}

TEST(UpdateConfig, RefusedWhileARouteRuns) {
  // Longer than the time an update waits for dispatches in flight.
  auto b = Router::NewRouter(Cfg(R"({"routes":[{"input":"a","processors":[
      {"type":"test.count","params":{"name":"refused-while-running"}},{"type":"test.sleep","params":{"ms":2600}}]}]})"));
  std::thread t([&] { b.router->HandleInput(Context::Background(), "a", Value()); });
  // The route has begun (and sleeps) once it has been counted.
  ASSERT_TRUE(Eventually([] { return testing::ProcessorCalls("refused-while-running") == 1; }));
  auto r = b.router->UpdateConfig(Cfg("{}"), false);
  // A refused update changes nothing and builds no modules, hence the absent error list. Once the
  // route has ended, the same update goes through.
  EXPECT_EQ(r.error.Message(), "config update in progress");
  EXPECT_FALSE(r.moduleErrors);
  t.join();
  EXPECT_FALSE(b.router->UpdateConfig(Cfg("{}"), false).error);
}

// The update arrives about 100 ms into a route that sleeps for 300 ms, so it is already waiting
// when the route sends its nested input. If a waiting update held back nested inputs, the route
// would wait for the update and the update for the route.
TEST(UpdateConfig, WaitsForAShortDispatchWhoseNestedInputsStillRun) {
  auto b = Router::NewRouter(Cfg(R"({"routes":[
      {"input":"outer","processors":[{"type":"test.sleep","params":{"ms":300}},
                                     {"type":"test.input","params":{"source":"inner"}}]},
      {"input":"inner","processors":[{"type":"test.count","params":{"name":"nested-during-update"}}]}]})"));
  HandleInputResult outer;
  std::thread t([&] { outer = b.router->HandleInput(Context::Background(), "outer", Value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = b.router->UpdateConfig(Cfg("{}"), false);
  t.join();
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(outer.matched);
  EXPECT_TRUE(outer.errors.empty());
  EXPECT_EQ(testing::ProcessorCalls("nested-during-update"), 1);
}

// Entries that cannot be built do not fail the update: error stays empty, the two lists name the
// bad entries, and the rest takes effect.
TEST(UpdateConfig, FailedEntriesStayInTheRunningConfigAndAreWrittenBack) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"old","type":"test.source"}]})"));
  Running running(*b.router);
  auto old = std::dynamic_pointer_cast<testing::SourceModule>(FindTestModule("old"));
  ASSERT_TRUE(old->WaitStarted());
  auto r = b.router->UpdateConfig(Cfg(R"({"api":{"enabled":false,"port":8080},"modules":[
      {"id":"n","type":"test.source"},{"id":"x","type":"missing.type"}],
      "routes":[{"input":"n","processors":[{"type":"nope"}]}]})"),
                                  true);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.moduleErrors);
  EXPECT_EQ((*r.moduleErrors)[0].Index, 1);
  ASSERT_TRUE(r.routeErrors);
  EXPECT_EQ((*r.routeErrors)[0].Index, 0);
  // Read without waiting, since UpdateConfig returns after the replaced modules have ended.
  EXPECT_EQ(old->returns.load(), 1);
  auto fresh = std::dynamic_pointer_cast<testing::SourceModule>(FindTestModule("n"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->WaitStarted());
  auto running_config = b.router->GetRunningConfig();
  ASSERT_TRUE(running_config.Modules);
  EXPECT_EQ(running_config.Modules->size(), 2u);
  EXPECT_EQ((*running_config.Modules)[1].Type, "missing.type");
  // The true passed to UpdateConfig makes the new config available here as a change. It must equal
  // the running config, broken entries included, so that writing it back loses nothing the user
  // entered.
  auto change = b.router->NextConfigChange(Context::Background());
  ASSERT_TRUE(change);
  EXPECT_EQ(config::ToJSON(*change), config::ToJSON(running_config));
}

TEST(UpdateConfig, InputDuringUpdatesNeverBlocksThem) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"p","type":"test.pump"}],
      "routes":[{"input":"p","processors":[{"type":"test.count","params":{"name":"pump"}}]}]})"));
  Running running(*b.router);
  // Makes sure the pump is already sending before the first update competes with it.
  ASSERT_TRUE(Eventually([] { return testing::PumpModule::sent.load() > 100; }));
  auto cfg = b.router->GetRunningConfig();
  // An update finds the lock free between two inputs; each one that gets it
  // must finish although the pump keeps handing in input.
  int applied = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline turns a stuck sequence of refusals into a failed count below instead of an
  // endless loop. Refusals are allowed and do not count towards the 100.
  while (applied < 100 && std::chrono::steady_clock::now() < deadline) {
    auto r = b.router->UpdateConfig(cfg, false);
    if (!r.error) {
      ++applied;
    } else {
      EXPECT_EQ(r.error.Message(), "config update in progress");
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(applied, 100);
  // Shows that the routes and the pump of the last config still work: the counter has to rise
  // beyond its value after the final update.
  int before = testing::ProcessorCalls("pump");
  EXPECT_TRUE(Eventually([&] { return testing::ProcessorCalls("pump") > before; }));
}

// Each test.input calls back into the router while its own route is still running, so the read
// side is taken three levels deep. A lock that could not be taken again would hang here.
TEST(NestedDispatch, SameThreadReentersTheReadSide) {
  auto b = Router::NewRouter(Cfg(R"({"routes":[
      {"input":"outer","processors":[{"type":"test.input","params":{"source":"inner"}}]},
      {"input":"inner","processors":[{"type":"test.input","params":{"source":"innermost"}}]},
      {"input":"innermost","processors":[{"type":"test.count","params":{"name":"innermost"}}]}]})"));
  auto r = b.router->HandleInput(Context::Background(), "outer", Value());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(testing::ProcessorCalls("innermost"), 1);
}

TEST(Tracing, SpanTreeOfOneDispatch) {
  auto rec = std::make_shared<trace::RecordingProcessor>();
  trace::SetProcessor(rec);
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"sink","type":"test.sink"}],"routes":[
      {"input":"a","processors":[{"type":"test.output","params":{"module":"sink"}}]},
      {"input":"b","processors":[]},
      {"input":"c","processors":[{"type":"test.end"}]},
      {"input":"d","processors":[{"type":"test.fail"}]}]})"));
  b.router->HandleInput(Context::Background(), "a", Value::OfBytes(Bytes{1}));
  auto spans = rec->Spans();
  // Switched off before the checks, since a failed ASSERT leaves the test at once and would leave
  // the global processor set for later tests.
  trace::SetProcessor(nullptr);
  // Needs the scope as well as the name, because both "router" and "module" have a span called
  // "output". It refers to spans, so it searches the new list after the reassignment below;
  // pointers found earlier must be looked up again.
  auto find = [&](const std::string& scope, const std::string& name) -> const trace::SpanData* {
    for (const auto& s : spans) {
      if (s.scope == scope && s.name == name) return &s;
    }
    return nullptr;
  };
  // A missing attribute gives a marker text, so a string check fails with a readable value and an
  // integer check throws for the wrong type.
  auto attr = [](const trace::SpanData* s, const std::string& key) -> trace::AttrValue {
    for (const auto& a : s->attributes) {
      if (a.key == key) return a.value;
    }
    return std::string("<absent>");
  };
  const auto* input = find("router", "input");
  const auto* route = find("router", "route");
  const auto* pp = find("route", "ProcessPayload");
  const auto* process = find("processor", "process");
  const auto* out = find("router", "output");
  const auto* modOut = find("module", "output");
  ASSERT_TRUE(input && route && pp && process && out && modOut);
  // The expected chain is input, route, ProcessPayload, process, router output, module output,
  // each the parent of the next and all in one trace.
  EXPECT_EQ(route->parentSpanId, input->spanId);
  EXPECT_EQ(pp->parentSpanId, route->spanId);
  EXPECT_EQ(process->parentSpanId, pp->spanId);
  EXPECT_EQ(out->parentSpanId, process->spanId);
  EXPECT_EQ(modOut->parentSpanId, out->spanId);
  EXPECT_EQ(modOut->traceId, input->traceId);
  EXPECT_EQ(std::get<std::string>(attr(input, "source.id")), "a");
  EXPECT_EQ(std::get<int64_t>(attr(route, "route.index")), 0);
  EXPECT_EQ(std::get<std::string>(attr(route, "route.input")), "a");
  EXPECT_EQ(std::get<std::string>(attr(pp, "payload.type")), "[]uint8");
  EXPECT_EQ(std::get<int64_t>(attr(process, "processor.index")), 0);
  EXPECT_EQ(std::get<std::string>(attr(process, "processor.type")), "test.output");
  EXPECT_EQ(std::get<std::string>(attr(out, "destination.id")), "sink");
  EXPECT_EQ(std::get<std::string>(attr(modOut, "module.id")), "sink");
  EXPECT_EQ(std::get<std::string>(attr(modOut, "module.type")), "test.sink");
  EXPECT_EQ(pp->status, trace::StatusCode::Ok);
  EXPECT_EQ(modOut->status, trace::StatusCode::Ok);
  // The route span sets no status even on success; the outcome is carried by the ProcessPayload
  // span below it.
  EXPECT_EQ(route->status, trace::StatusCode::Unset);

  // Without this, find would return the spans of the first dispatch, as it takes the first match.
  rec->Clear();
  trace::SetProcessor(rec);
  b.router->HandleInput(Context::Background(), "d", Value());
  (void)b.router->HandleOutput(Context::Background(), "nothing", Value());
  spans = rec->Spans();
  trace::SetProcessor(nullptr);
  pp = find("route", "ProcessPayload");
  process = find("processor", "process");
  out = find("router", "output");
  ASSERT_TRUE(pp && process && out);
  EXPECT_EQ(pp->status, trace::StatusCode::Error);
  // The descriptions are fixed texts, not the processor's own message; the error itself is
  // attached to the process span as one "exception" event.
  EXPECT_EQ(pp->statusDescription, "route processing error");
  EXPECT_EQ(process->statusDescription, "route processor error");
  ASSERT_EQ(process->events.size(), 1u);
  EXPECT_EQ(process->events[0].name, "exception");
  EXPECT_EQ(out->statusDescription, "no module found for destination id");
}

// Relies on no trace processor being set, which is why the test above resets it. Callers need not
// check Recording first: setting attributes and ending must also work on a span that records
// nothing.
TEST(Tracing, OffAllocatesNoSpan) {
  trace::Span s = trace::Tracer("router").Start("input", trace::Span());
  EXPECT_FALSE(s.Recording());
  s.SetAttribute("k", std::string_view("v"));
  s.End();
}

// Called inside a death test, so the registration is made in the child process and does not reach
// the other tests. New has to be set, or the first call would already stop with the message about
// the missing New.
void RegisterTwice() {
  module::ModuleRegistration reg;
  reg.Type = "net.udp.server";
  reg.New = [](const config::ModuleConfig&) -> Result<std::shared_ptr<Module>> { return Error::New("x"); };
  module::RegisterModule(reg);
  module::RegisterModule(reg);
}

// Leaves New unset. With an empty type both are missing, and the type is the one reported, so it
// is checked first.
void RegisterWithout(const char* type) {
  module::ModuleRegistration reg;
  reg.Type = type;
  module::RegisterModule(reg);
}

TEST(Registry, SecondRegistrationStopsTheProgram) {
  // This style runs the test binary afresh for each child instead of continuing from a bare fork,
  // which matters when other threads may exist in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterTwice(), ::testing::ExitedWithCode(2), "module already registered: net.udp.server");
  EXPECT_EXIT(RegisterWithout(""), ::testing::ExitedWithCode(2), "module type is missing");
  EXPECT_EXIT(RegisterWithout("x.y"), ::testing::ExitedWithCode(2), "missing ModuleInfo.New");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// An update before Start builds the new module but must leave starting it to Start. Were both to
// start it, the start count would be 2.
TEST(UpdateConfig, BeforeStartLeavesTheModulesForStartOnce) {
  auto b = Router::NewRouter(Cfg(R"({"modules":[{"id":"early","type":"test.source"}]})"));
  ASSERT_FALSE(b.router->UpdateConfig(Cfg(R"({"modules":[{"id":"later","type":"test.source"}]})"), false).error);
  auto later = std::dynamic_pointer_cast<testing::SourceModule>(FindTestModule("later"));
  ASSERT_TRUE(later);
  {
    Running running(*b.router);
    ASSERT_TRUE(later->WaitStarted());
    // A second update must not wait for a module started twice. Start may
    // still hold the read side for a moment after the module runs.
    Error err;
    // Keeps retrying while the update is refused as in progress. Any other error also ends the
    // wait, so that the check after it reports that error at once rather than a timeout.
    ASSERT_TRUE(Eventually([&] {
      err = b.router->UpdateConfig(Cfg("{}"), false).error;
      return !err || err.Message() != "config update in progress";
    }));
    ASSERT_FALSE(err);
    EXPECT_EQ(later->starts.load(), 1);
    // The accepted update has an empty config, so it ended the module before returning; one start
    // and one return must match.
    EXPECT_EQ(later->returns.load(), 1);
  }
}

}  // namespace
}  // namespace velmora
