// Configuration files that once crashed the loader or exhausted memory, and
// the write-back round trip: each fixture through the real binary (start-up
// and hang-up reload) and through the loader itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include "cmd/velmora/configfile.hpp"
#include "lib/json/json.hpp"
#include "tests/support/process.hpp"
#include "tests/support/udp.hpp"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The path hangs on VELMORA_SOURCE_DIR and not on the working directory, so the tests find the
// fixtures wherever they are started.
std::string Fixture(const std::string& name) { return std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/config/" + name; }

// Both process tests walk this table and branch on the first character of wantError. The text is
// matched as a substring, so it holds just the part that identifies the error.
struct FixtureCase {
  const char* file;
  const char* wantError;  // empty: the file loads
};

const FixtureCase kFixtures[] = {
    {"comma-only.yaml", "yaml: line 1, column 1: unexpected ',' outside any brackets"},
    {"trailing-comma.json", "yaml: line 1, column 42: unexpected ',' outside any brackets"},
    {"trailing-text.json", "yaml: line 1, column 43: unexpected text after the end of the configuration"},
    {"two-documents.yaml", "yaml: line 4, column 1: a second document begins here (the file must hold one document)"},
    {"alias-bomb.yaml", "aliases expand to more than 4194304 bytes"},
    {"deep-nesting.json", "nesting too deep (the limit is 256 levels)"},
    {"long-number.yaml", "number out of range (not representable in JSON)"},
    // The explicit key the writer uses for long keys reads back; only the
    // schema refuses the key.
    {"long-key.yaml", "(root): additionalProperties: property"},
    {"long-scalar.yaml", ""},
    {"surrogate-pair.json", ""},
    // Inputs the fuzzer found that once kept the loader busy for seconds.
    {"fuzz-slow-1.yaml", "yaml: line 6, column 11: unexpected text after the end of the configuration"},
    {"fuzz-slow-2.yaml", "yaml: line 1, column 1: unexpected ',' outside any brackets"},
    {"fuzz-slow-3.yaml", "yaml: line 6, column 4: unexpected ',' outside any brackets"},
    {"fuzz-slow-4.yaml", "yaml: line 1, column 37: unexpected ',' outside any brackets"},
    {"fuzz-slow-5.yaml", "yaml: line 10, column 1: unexpected ',' outside any brackets"},
    {"fuzz-slow-6.yaml", "already set in map"},
};

// The binary under an address-space limit, so that a loader that allocates
// without bound fails here instead of taking the machine with it.
std::vector<std::string> LimitedVelmora(const std::vector<std::string>& args) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves its shadow memory up front, which an
  // address-space limit forbids; its own allocator limits stand in.
  const char* limit = "exec \"$@\"";
#else
  // ulimit -v counts in KiB, so 4000000 is about 4 GB. The exec replaces the shell with the
  // binary, so signals sent to the child reach the binary itself and the exit status is its own.
  const char* limit = "ulimit -v 4000000 && exec \"$@\"";
#endif
  // The word after the script becomes $0 of the shell, so "sh" fills that place and "$@" expands
  // to the binary and its arguments. They pass as separate words and need no quoting.
  std::vector<std::string> argv{"/bin/sh", "-c", limit, "sh", testing::VelmoraPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(ConfigFixtures, StartUpRefusesBadFilesWithStatusTwoAndLoadsTheRest) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.file);
    // Each fixture gets a new process, so a failed load can't affect the next case.
    testing::Child child(LimitedVelmora({"--config", Fixture(c.file)}));
    if (*c.wantError) {
      // The ten seconds are part of the test: an input that keeps the loader busy for longer fails
      // here, even if it is refused in the end.
      EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 2);
      EXPECT_THAT(child.Stderr(), HasSubstr(c.wantError));
    } else {
      // The signal must meet a started router. During loading the default action of SIGINT could
      // end the process, and the status would not be 0.
      ASSERT_TRUE(child.WaitForStderr("msg=running component=router")) << child.Stderr();
      child.Signal(SIGINT);
      EXPECT_EQ(child.Wait(), 0);
    }
  }
}

// Sends to the relay until a datagram comes out (bounded).
bool Relays(const testing::UdpSocket& out, int inPort) {
  // UDP gives no sign that the server is listening yet, so a single send could be lost. Sending
  // again on each of up to 50 turns, with a wait of 100 ms, bounds the attempt at about 5 seconds.
  testing::UdpSocket in;
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    in.SendTo(inPort, "ping");
    auto got = out.Receive(std::chrono::milliseconds(100));
    // Four bytes is the length of "ping".
    ok = got && got->size() == 4;
  }
  return ok;
}

// One process lives through all fixtures. It starts with a working relay, gets each fixture over
// the same path by SIGHUP, and must still relay after each bad one.
TEST(ConfigFixtures, HangupWithABadFileKeepsTheShowRunning) {
  testing::UdpSocket out;
  // This port belongs to a socket the test holds open to the end, so the client module has a
  // receiver throughout. The input port is just picked here, because the child has to bind it.
  const int outPort = out.Port();
  const int inPort = testing::FreeUdpPort();
  const std::string relay = "modules:\n  - id: in\n    type: net.udp.server\n    params: {ip: 127.0.0.1, port: " +
                            std::to_string(inPort) +
                            "}\n  - id: out\n    type: net.udp.client\n    params: {host: 127.0.0.1, port: " +
                            std::to_string(outPort) +
                            "}\nroutes:\n  - input: in\n    processors:\n      - type: router.output\n"
                            "        params: {module: out}\n";
  const std::string path = testing::TempDir() + "/show.yaml";
  testing::WriteFile(path, relay);
  testing::Child child(LimitedVelmora({"--config", path}));
  ASSERT_TRUE(child.WaitForStderr("msg=running component=router")) << child.Stderr();
  ASSERT_TRUE(Relays(out, inPort));

  // Standard error grows over the whole run, so a line from an earlier case would satisfy a search
  // for its text. These totals say how many such lines must be there by now.
  size_t failures = 0, reloads = 0;
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.file);
    // The file is complete before the signal goes out; the other way round, the child could read
    // the previous content.
    testing::WriteFile(path, testing::ReadFile(Fixture(c.file)));
    child.Signal(SIGHUP);
    if (*c.wantError) {
      ++failures;
      ASSERT_TRUE(child.WaitForStderr(c.wantError)) << child.Stderr().substr(0, 4000);
      bool handled = false;
      for (int t = 0; t < 500 && !handled; ++t) {
        // Two fixtures, comma-only.yaml and fuzz-slow-2.yaml, expect the same error text, so
        // finding that text proves nothing for the second. The count of failed reads does. The
        // loop gives it 500 turns of 10 ms, about 5 seconds.
        handled = testing::CountOf(child.Stderr(), "failed to read config file") >= failures;
        if (!handled) usleep(10000);
      }
      ASSERT_TRUE(handled);
      // The relay was in force before this reload, so a datagram that comes through shows that the
      // refused file replaced nothing.
      EXPECT_TRUE(Relays(out, inPort)) << "the running show lost its configuration";
    } else {
      ++reloads;
      bool handled = false;
      for (int t = 0; t < 500 && !handled; ++t) {
        handled = testing::CountOf(child.Stderr(), "configuration reloaded successfully") >= reloads;
        if (!handled) usleep(10000);
      }
      ASSERT_TRUE(handled) << child.Stderr().substr(0, 4000);
      // Back to the relay for the next case.
      testing::WriteFile(path, relay);
      child.Signal(SIGHUP);
      // The return to the relay is a reload too and must be counted. The first fixture that loads
      // waits for 1 and its return makes 2, so the second one waits for 3. Without this step an
      // old line would pass for the new reload.
      ++reloads;
      ASSERT_TRUE(Relays(out, inPort));
    }
  }
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ConfigLoader, FixturesThatLoadKeepTheirText) {
  auto surrogate = app::readConfig(Fixture("surrogate-pair.json"));
  ASSERT_TRUE(surrogate.ok()) << surrogate.error().Message();
  EXPECT_EQ((*surrogate->Routes)[0].Input, "emoji \xF0\x9F\x98\x80");
  auto long_ = app::readConfig(Fixture("long-scalar.yaml"));
  ASSERT_TRUE(long_.ok()) << long_.error().Message();
  // The whole length is compared, so a text cut short or folded with a blank would show.
  EXPECT_EQ((*long_->Routes)[0].Input, std::string(40000, 'w'));
}

TEST(ConfigLoader, EscapesAndQuotesOutsideDoubleQuotedJsonStringsStayAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": "\ud83d\ude00\u00e9"})", R"({"a":"😀é"})"},
      {R"(["x \ud83d\ude00 y", "\\ud83d"])", R"(["x 😀 y","\\ud83d"])"},
      // Single quotes keep backslashes as text.
      {R"({"a": '\ud83d\ude00 ''q'' '})", R"({"a":"\\ud83d\\ude00 'q' "})"},
      // A quote inside a plain scalar does not begin a quoted one.
      {R"([a"\ud83d\ude00"])", R"(["a\"\\ud83d\\ude00\""])"},
      // # begins a comment only after a blank.
      {"{\"a\": 1, # \"\\ud83d\n \"b#\": \"\\ud83d\\ude00\"}", R"({"a":1,"b#":"😀"})"},
  };
  for (const auto& [text, want] : cases) {
    auto v = app::ParseYaml(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().Message();
    EXPECT_EQ(*json::Encode(*v), want) << text;
  }
  // Half a pair stands for no character, so the loader refuses the text and doesn't put a
  // replacement in its place.
  auto lone = app::ParseYaml(R"({"a": "\ud83d"})");
  ASSERT_FALSE(lone.ok());
  EXPECT_THAT(lone.error().Message(), HasSubstr("invalid unicode"));
}

TEST(ConfigLoader, AliasesWithinTheBudgetExpandAndSelfReferencesFail) {
  auto v = app::ParseYaml("a: &x {k: [1, 2]}\nb: *x\nc: [*x, *x]\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // JSON has no references, so each of the three aliases appears as a full copy of the anchored
  // map.
  EXPECT_EQ(*json::Encode(*v), R"({"a":{"k":[1,2]},"b":{"k":[1,2]},"c":[{"k":[1,2]},{"k":[1,2]}]})");
  // The alias stands inside the list that its own anchor names, so expanding it would never end.
  auto self = app::ParseYaml("a: &x [1, *x]\n");
  ASSERT_FALSE(self.ok());
  EXPECT_THAT(self.error().Message(), HasSubstr("alias refers to a node that contains it"));
  // Depth through aliases counts as nesting.
  std::string deep = "a: &x " + std::string(200, '[') + std::string(200, ']') + "\nb: " + std::string(100, '[') + "*x" +
                     std::string(100, ']') + "\n";
  // Neither part passes the limit of 256 by itself. Below the root map, a has 200 lists and b has
  // 100, but the alias puts the 200 inside the 100, which makes 300.
  auto d = app::ParseYaml(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().Message(), HasSubstr("nesting too deep"));
}

// What the writer emits reads back to the same value.
void ExpectRoundTrip(const Value& v) {
  // The values are compared as encoded JSON, which keeps a string apart from a number. Messages
  // are cut to 300 characters because some inputs run to tens of thousands.
  std::string text = app::EmitYaml(v);
  auto back = app::ParseYaml(text);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << text.substr(0, 300);
  EXPECT_EQ(*json::Encode(*back), *json::Encode(v)) << text.substr(0, 300);
}

// YAML allows a key written in the plain "key: value" form at most 1024 characters. Both keys here
// are longer, so the writer has to use the explicit form.
TEST(ConfigWriter, LongKeysAndLongTextsReadBack) {
  const std::string longKey(2000, 'k');
  // The colon with a blank and the double quotes mean that this key also has to be quoted.
  const std::string quotedKey = std::string(1500, 'q') + ": \"x\"";
  Value list = Value::OfList({Value::OfString("a"), Value::OfFloat64(2)});
  Value inner = Value::OfMap(Map{{longKey, Value::OfString("v")}, {"short", Value::OfFloat64(1)}});
  // The long key is tried at the top, inside a map, inside a list and below another long key,
  // since each place has its own indentation.
  ExpectRoundTrip(Value::OfMap(Map{{longKey, Value::OfFloat64(1)},
                                   {quotedKey, list},
                                   {"m", inner},
                                   {"l", Value::OfList({inner, Value::OfMap(Map{{longKey, list}})})},
                                   {"nested", Value::OfMap(Map{{longKey, inner}})}}));
  // Each text strains the writer differently: "spaced" has one blank where a line could be folded,
  // "quoted" starts with a character that opens a map, and "number" must stay a string although it
  // is all digits.
  ExpectRoundTrip(Value::OfMap(Map{{"template", Value::OfString(std::string(30000, 't'))},
                                   {"spaced", Value::OfString(std::string(20000, 'a') + " " + std::string(20000, 'b'))},
                                   {"quoted", Value::OfString(std::string(30000, '{'))},
                                   {"number", Value::OfString(std::string(40000, '7'))}}));
}

TEST(ConfigWriter, ThirtyThousandCharacterParameterIsWrittenAndReadBack) {
  const std::string path = testing::TempDir() + "/written.yaml";
  config::Config c;
  c.Api = {false, 8080};
  // The list is set but empty, which differs from the absent list tried in the next test.
  c.Modules = std::vector<config::ModuleConfig>{};
  c.Routes = std::vector<config::RouteConfig>{
      {"in", std::vector<config::ProcessorConfig>{
                 {"string.create", config::Params(Map{{"template", Value::OfString(std::string(30000, 'x') + "{{.}}")}})}}}};
  // A result that tests true is an error, so success reads as false here.
  ASSERT_FALSE(app::writeConfig(path, c));
  auto back = app::readConfig(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(config::ToJSON(*back), config::ToJSON(c));
}

// Absent lists are served as null; the written file must still read back
// (null is not a list to the schema), as the same configuration.
TEST(ConfigWriter, AbsentListsReadBackAbsent) {
  const std::string path = testing::TempDir() + "/absent.yaml";
  config::Config none;
  none.Api = {true, 8081};
  config::Config routeWithout = none;
  // Modules stays absent in this copy as well, so absence is tried at the top level and inside a
  // route.
  routeWithout.Routes = std::vector<config::RouteConfig>{{"in", std::nullopt}};
  for (const auto& c : {none, routeWithout}) {
    ASSERT_FALSE(app::writeConfig(path, c));
    auto back = app::readConfig(path);
    ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << testing::ReadFile(path);
    // An absent list that came back as an empty one would differ here.
    EXPECT_EQ(config::ToJSON(*back), config::ToJSON(c));
  }
}

// Random edits of a small configuration: every outcome is a value or an
// error, never a crash, and whatever loads survives write and load again.
TEST(ConfigLoader, RandomEditsLoadOrFailAndRoundTrip) {
  // The seed mixes block and flow style, an anchor with its alias, both kinds of quotes and an
  // escape, so that a small edit can break each of them.
  const std::string seed =
      "api: {enabled: false, port: 8080}\nmodules:\n  - id: &m in\n    type: net.udp.server\n"
      "    params: {port: 9000, ip: \"0.0.0.0\"}\nroutes:\n  - input: *m\n    processors:\n"
      "      - type: string.create\n        params:\n          template: 'a {{.}} b'\n"
      "json: {\"k\": [1, 2.5, \"\\u00e9\", null, true]}\n";
  // Most of these characters have a meaning in YAML. The last byte opens a four-byte UTF-8
  // sequence, so placing it alone gives broken text.
  const std::string alphabet = ",:[]{}-?&*!|>'\"#%@`\\ \n\tx0.\xF0";
  // The seed is fixed and the numbers are reduced with %, not with a library distribution, whose
  // results may differ between implementations. A failing input therefore comes back on each run.
  std::mt19937 rng(12);
  int loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size. An insert then appends, while the other two edits need an
      // existing character and are skipped.
      size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + rng() % 8);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto v = app::ParseYaml(text);
    if (!v) {
      EXPECT_THAT(v.error().Message(), HasSubstr("yaml: ")) << text;
      continue;
    }
    ++loaded;
    ExpectRoundTrip(*v);
    // A fatal assertion inside ExpectRoundTrip leaves just that function, so the loop has to look
    // for the failure itself. It then prints the full input and stops.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "input:\n" << text;
      return;
    }
  }
  // If nearly all edits were refused, the round trip would hardly be tested and the loop would
  // still pass.
  EXPECT_GT(loaded, 100);
}

}  // namespace
}  // namespace velmora
