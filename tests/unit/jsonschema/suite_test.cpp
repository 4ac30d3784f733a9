// Runs the official JSON-Schema-Test-Suite (draft 2020-12 and draft 7),
// prints the pass rate per keyword file and fails on any result outside the
// list of known failures below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/json.hpp"
#include "lib/jsonschema/jsonschema.hpp"

namespace velmora::jsonschema {
namespace {

namespace fs = std::filesystem;

// An entry matches by exact text. The file is written as the draft folder plus the file name, the
// same form that RunDraft builds.
struct KnownFailure {
  const char* file;
  const char* group;  // the group's description
  const char* test;   // a test's description, or "*" for the whole group
  const char* reason;
};

constexpr const char* kNoMetaSchema =
    "needs the official meta-schema documents, which the suite does not ship and we do not bundle";

// The folder at the start of each file name also decides in which draft's report the entry is
// printed.
const KnownFailure kKnownFailures[] = {
    {"draft2020-12/defs.json", "validate definition against metaschema", "*", kNoMetaSchema},
    {"draft2020-12/ref.json", "remote ref, containing refs itself", "*", kNoMetaSchema},
    {"draft7/definitions.json", "valid definition", "*", kNoMetaSchema},
    {"draft7/definitions.json", "invalid definition", "*", kNoMetaSchema},
    {"draft7/ref.json", "remote ref, containing refs itself", "*", kNoMetaSchema},
};

// Files of optional/ that exercise what we implement anyway.
const char* const kOptional2020[] = {
    "anchor.json", "dependencies-compatibility.json", "float-overflow.json", "id.json",
    "no-schema.json", "non-bmp-regex.json", "refOfUnknownKeyword.json", "unknownKeyword.json",
};
const char* const kOptionalDraft7[] = {"zeroTerminatedFloats.json"};

// A variable that is set but empty counts as unset, so the fallback is used.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

Result<Value> ReadJSON(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk, without newline translation on platforms that
  // do it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read " + path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  return json::Decode(buf.str());
}

// Serves http://localhost:1234/... from the suite's remotes folder.
Loader RemotesLoader(fs::path remotes) {
  // The folder is moved into the function, so the loader does not depend on the caller's path
  // staying alive.
  return [remotes = std::move(remotes)](std::string_view uri) -> Result<Value> {
    constexpr std::string_view kPrefix = "http://localhost:1234/";
    if (!uri.starts_with(kPrefix)) return Error::New("unknown schema reference: " + std::string(uri));
    fs::path file = remotes / std::string(uri.substr(kPrefix.size()));
    if (!fs::is_regular_file(file)) return Error::New("unknown schema reference: " + std::string(uri));
    return ReadJSON(file);
  };
}

// Unexpected failures are what is left after subtracting passed and known from total. A listed
// test that passes counts as passed, not as known.
struct FileResult {
  std::string name;
  size_t total = 0;
  size_t passed = 0;
  size_t known = 0;
};

// The strings are compared by content, with "*" standing for any test of the group. The result is
// null if nothing matches; otherwise it points into the static table and stays valid.
const KnownFailure* FindKnown(const std::string& file, const std::string& group, const std::string& test) {
  for (const auto& k : kKnownFailures) {
    if (file == k.file && group == k.group && (std::string(k.test) == "*" || test == k.test)) return &k;
  }
  return nullptr;
}

// Shifts the lines after the first to the right, so that the errors of one test stay visibly under
// its heading.
std::string Indent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out += "      ";
  }
  return out;
}

// Runs one file; returns its counts and appends unexpected outcomes.
FileResult RunFile(const fs::path& path, const std::string& name, Draft draft, const fs::path& remotes,
                   std::vector<std::string>& problems) {
  FileResult fr{name};
  Result<Value> doc = ReadJSON(path);
  // A file that cannot be read becomes one problem with zero counts. The remaining files still
  // run, but the test fails in the end.
  if (!doc || !doc->Is(Kind::List)) {
    problems.push_back(name + ": cannot read: " + (doc ? "not an array" : doc.error().Message()));
    return fr;
  }
  for (const Value& group : doc->AsList()) {
    const Map& g = group.AsMap();
    std::string groupName = g.Find("description")->AsString();
    // A new compiler for each group keeps identifiers apart: groups may reuse one, and a duplicate
    // within the same compiler could be refused. The draft given here applies to schemas that do
    // not name one themselves.
    Compiler compiler(CompileOptions{.loader = RemotesLoader(remotes), .defaultDraft = draft});
    Result<Schema> schema = compiler.Compile(*g.Find("schema"));
    for (const Value& test : g.Find("tests")->AsList()) {
      const Map& t = test.AsMap();
      std::string testName = t.Find("description")->AsString();
      bool want = t.Find("valid")->AsBool();
      const Value& data = *t.Find("data");
      ++fr.total;
      std::string why;
      bool pass = false;
      if (!schema) {
        // The schema is compiled once per group, so a compile error counts against every test in
        // it, even those that expect an invalid instance.
        why = "compile error: " + schema.error().Message();
      } else {
        bool got = schema->IsValid(data);
        std::vector<ValidationError> errors = schema->Validate(data);
        // Validity has to mean an empty list of errors. A disagreement fails the test even if one
        // of the two gave the wanted verdict.
        if (got != errors.empty()) {
          why = "IsValid and Validate disagree";
        } else if (got != want) {
          why = std::string("got ") + (got ? "valid" : "invalid");
          for (const auto& e : errors) why += "\n" + e.String();
        } else {
          pass = true;
        }
      }
      const KnownFailure* known = FindKnown(name, groupName, testName);
      if (pass) {
        ++fr.passed;
        // A listed test that passes is a problem too, which keeps the table from holding entries
        // that no longer apply.
        if (known) problems.push_back(name + " | " + groupName + " | " + testName + ": passes now; drop it from the known failures");
      } else if (known) {
        ++fr.known;
      } else {
        problems.push_back(name + " | " + groupName + " | " + testName + ": " + Indent(why));
      }
    }
  }
  return fr;
}

void RunDraft(const fs::path& root, const std::string& draftDir, Draft draft,
              const std::vector<std::string>& optional) {
  fs::path tests = root / "tests" / draftDir;
  fs::path remotes = root / "remotes";
  // The copy under tests/fixtures is part of every clone: a missing folder is a fault.
  if (!fs::is_directory(tests)) FAIL() << "no test suite at " << tests;
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& entry : fs::directory_iterator(tests)) {
    if (entry.path().extension() == ".json") files.emplace_back(entry.path(), draftDir + "/" + entry.path().filename().string());
  }
  // The order of a directory listing is unspecified, so sorting makes the report repeatable. The
  // optional files are added afterwards and therefore stay at the end.
  std::sort(files.begin(), files.end());
  for (const auto& name : optional) {
    fs::path p = tests / "optional" / name;
    // An optional file that the suite does not contain is skipped without a failure.
    if (fs::is_regular_file(p)) files.emplace_back(p, draftDir + "/optional/" + name);
  }
  // Collected over all files and reported after the table, so that failures do not break up its
  // rows.
  std::vector<std::string> problems;
  size_t total = 0, passed = 0;
  std::printf("%-52s %9s %7s\n", "keyword file", "passed", "rate");
  for (const auto& [path, name] : files) {
    FileResult fr = RunFile(path, name, draft, remotes, problems);
    total += fr.total;
    passed += fr.passed;
    std::string count = std::to_string(fr.passed) + "/" + std::to_string(fr.total);
    // Multiplying by 100.0 first makes the division a floating-point one: 3 of 4 gives 75.0%. A
    // file without tests shows 100% instead of dividing by zero.
    std::printf("%-52s %9s %6.1f%%%s\n", name.c_str(), count.c_str(), fr.total ? 100.0 * fr.passed / fr.total : 100.0,
                fr.known ? (" (" + std::to_string(fr.known) + " known failures)").c_str() : "");
  }
  std::printf("%-52s %9s %6.1f%%\n", "total", (std::to_string(passed) + "/" + std::to_string(total)).c_str(),
              total ? 100.0 * passed / total : 100.0);
  // Pushes the table out before the lines that follow through std::cout.
  std::fflush(stdout);
  for (const auto& k : kKnownFailures) {
    if (std::string(k.file).starts_with(draftDir + "/")) std::cout << "known failure: " << k.file << " | " << k.group << " | " << k.test << ": " << k.reason << "\n";
  }
  // ADD_FAILURE does not end the function, so each problem gets its own entry.
  for (const auto& p : problems) ADD_FAILURE() << p;
}

TEST(JsonSchemaSuite, Draft2020_12) {
  // The environment variable, if set, wins over the path of the same name fixed at build time.
  RunDraft(EnvOr("VELMORA_JSON_SCHEMA_SUITE", VELMORA_JSON_SCHEMA_SUITE), "draft2020-12", Draft::Draft2020_12,
           {std::begin(kOptional2020), std::end(kOptional2020)});
}

TEST(JsonSchemaSuite, Draft7) {
  // Draft 7 has its own variable and path, so the two drafts can be run from different copies of
  // the suite.
  RunDraft(EnvOr("VELMORA_JSON_SCHEMA_SUITE_DRAFT7", VELMORA_JSON_SCHEMA_SUITE_DRAFT7), "draft7", Draft::Draft7,
           {std::begin(kOptionalDraft7), std::end(kOptionalDraft7)});
}

}  // namespace
}  // namespace velmora::jsonschema
