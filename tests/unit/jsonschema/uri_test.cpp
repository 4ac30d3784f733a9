#include "lib/jsonschema/uri.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::jsonschema {
namespace {

using ::testing::ElementsAre;

TEST(ResolveURI, ReferenceResolutionExamples) {
  // RFC 3986 section 5.4, normal and abnormal examples.
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ResolveURI(base, ref), want) << ref;
}

TEST(ResolveURI, SchemaIdentifierShapes) {
  EXPECT_EQ(ResolveURI("urn:uuid:deadbeef-1234", "#/$defs/a"), "urn:uuid:deadbeef-1234#/$defs/a");
  EXPECT_EQ(ResolveURI("http://x/modules.schema.json", "net.udp.server"), "http://x/net.udp.server");
  EXPECT_EQ(ResolveURI("http://x", "a.json"), "http://x/a.json");
  EXPECT_EQ(ResolveURI("", "#/a"), "#/a");
}

TEST(Pointer, TokensAndEscapes) {
  EXPECT_THAT(*SplitPointer(""), ElementsAre());
  EXPECT_THAT(*SplitPointer("/"), ElementsAre(""));
  EXPECT_THAT(*SplitPointer("/a~1b/~0c/0"), ElementsAre("a/b", "~c", "0"));
  EXPECT_FALSE(SplitPointer("a"));
  EXPECT_FALSE(SplitPointer("/a~2"));
  EXPECT_FALSE(SplitPointer("/a~"));
  EXPECT_EQ(EscapePointerToken("a/b~c"), "a~1b~0c");
  EXPECT_EQ(PercentDecode("/%25foo%22bar/%zz%4"), "/%foo\"bar/%zz%4");
  SplitURI s = SplitFragment("http://x/a.json#");
  EXPECT_EQ(s.absolute, "http://x/a.json");
  EXPECT_TRUE(s.hasFragment);
  EXPECT_TRUE(s.fragment.empty());
}

}  // namespace
}  // namespace velmora::jsonschema
