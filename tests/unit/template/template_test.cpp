/*
 * Runs small templates in text mode and compares their output or their error message. Most tests
 * are tables: RunRows parses the text of a row, executes it against an envelope built from the
 * row's payload, and compares the message of whichever stage failed, or else the output. The other
 * tests call the engine directly, for the nesting and execution limits, for appending to existing
 * output, for running one named definition and for sharing a template between threads. Many
 * expected messages contain a column, so changing the text of a template can also change its
 * expected error.
 */
#include "lib/template/template.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/unit/template/fixture.hpp"

namespace velmora::tmpl {
namespace {

using namespace velmora::tmpltest;

// One row: a template named "t" rendered against the envelope holding
// payload (source "src"). Exactly one of want and error is meaningful: error
// non-empty means parsing or execution must fail with that text.
struct Row {
  const char* text;
  // Written as {} in a row this is a nil value, so .Payload prints <nil> and selecting a field on
  // it fails.
  Value payload;
  std::string want;
  std::string error = {};
};

// Parse and execution errors are compared with the same field. The text tells them apart: a parse
// error names the line alone, as in "template: t:1:", while an execution error adds the column and
// "executing". A failed row does not stop the following ones.
void RunRows(const std::vector<Row>& rows, Mode mode = Mode::Text) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto t = Template::Parse("t", row.text, mode);
    if (!t.ok()) {
      // A row that expects output has an empty error, so an unexpected message fails here and is
      // shown in the report.
      EXPECT_EQ(t.error().Message(), row.error) << "unexpected parse error";
      continue;
    }
    auto out = t->Execute(Env(row.payload));
    if (!out.ok()) {
      EXPECT_EQ(out.error().Message(), row.error) << "unexpected execution error";
      continue;
    }
    // Catches a row that should have failed but ran. The comparison of the output below still
    // takes place, against the empty want of such a row.
    EXPECT_TRUE(row.error.empty()) << "expected error " << row.error << ", got output " << *out;
    EXPECT_EQ(*out, row.want);
  }
}

// The key "n" is present and holds nil, which differs from an absent key: it prints <nil> instead
// of <no value>, and selecting a field on it is an error.
Value nestedMap() {
  return M({{"a", M({{"b", S("deep")}})}, {"l", L({I(10), I(20)})}, {"n", Value()}, {"x", F(1)}});
}

// A trim marker needs its space: {{- 3}} trims and prints 3, while {{-3}} is the number -3. A
// character constant prints its code point, so 'a' gives 97. 017 is octal, 8 + 7 = 15, and 0x1p-2
// is 1/4. The two large integers fail at different stages: 18446744073709551615 fits an unsigned
// 64-bit integer, so it parses and fails only when it is used as an int, while the one with 24
// digits is refused by the parser.
TEST(TemplateConformance, TextLiteralsAndTrimming) {
  RunRows({
      {"hello", {}, "hello"},
      {"", {}, ""},
      {"a {{- ` b` -}} c", {}, "a bc"},
      {"{{/* comment */}}x", {}, "x"},
      {"a  {{- /* c */ -}}  b", {}, "ab"},
      {"x\n  {{- .Source -}}\n  y", {}, "xsrcy"},
      {"{{- 3}}|{{-3}}|{{3 -}} |", {}, "3|-3|3|"},
      {"{{\"a\\tb\\u00e9\\x41\\101\"}}", {}, "a\tbéAA"},
      {"{{`raw\\n`}}", {}, "raw\\n"},
      {"{{'a'}} {{'\\n'}} {{'é'}}", {}, "97 10 233"},
      {"{{0x1F}} {{0o17}} {{0b101}} {{1_000}} {{017}} {{-5}}", {}, "31 15 5 1000 15 -5"},
      {"{{1.5}} {{1e3}} {{.5}} {{1e6}} {{0x1p-2}}", {}, "1.5 1000 0.5 1e+06 0.25"},
      {"{{true}} {{false}} {{print nil}}", {}, "true false <nil>"},
      {"{{18446744073709551615}}", {}, "",
       "template: t:1:2: executing \"t\" at <18446744073709551615>: 18446744073709551615 overflows int"},
      {"{{123456789012345678901234}}", {}, "", "template: t:1: integer overflow: \"123456789012345678901234\""},
      {"{{nil}}", {}, "", "template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
      {"{{3 4}}", {}, "", "template: t:1:2: executing \"t\" at <3>: can't give argument to non-function 3"},
  });
}

// Floats change to exponent form between 100000 and 1e+06. Bytes print as a list of decimal
// numbers, and maps print with their keys sorted, so the output does not depend on the order in
// which the entries were given.
TEST(TemplateConformance, DefaultTextForm) {
  RunRows({
      {"{{.Payload}}", S("abc"), "abc"},
      {"{{.Payload}}", Value::OfBytes(Bytes{104, 105}), "[104 105]"},
      {"{{.Payload}}", I(7), "7"},
      {"{{.Payload}}", F(1000000), "1e+06"},
      {"{{.Payload}}", F(100000), "100000"},
      {"{{.Payload}}", F(2.5), "2.5"},
      {"{{.Payload}}", Value(), "<nil>"},
      {"{{.Payload}}", M({{"b", F(2)}, {"a", F(1)}}), "map[a:1 b:2]"},
      {"{{.Payload}}", L({I(1), S("two"), Value()}), "[1 two <nil>]"},
      {"{{.Payload}}", Value::OfBool(true), "true"},
      {"{{.Source}}", {}, "src"},
      {"{{.End}}", {}, "false"},
  });
}

// A missing key stays missing through further selections, so .Payload.nope.deeper prints <no
// value>, while a nil on the way is an error. Columns count from 0 within the line: in the
// two-line row, two spaces, the braces and .Payload fill columns 0 to 11, which gives 2:12. In a
// longer chain the column is still the one after the first field, as .Payload.n.x shows with 1:10.
// A piped value is passed to a method as its argument, so both forms of Greet give the same kind
// of result.
TEST(TemplateConformance, FieldsMapsAndMethods) {
  RunRows({
      {"{{.Payload.x}}", M({}), "<no value>"},
      {"{{.Payload.a.b}}", nestedMap(), "deep"},
      {"{{.Payload.nope.deeper}}", nestedMap(), "<no value>"},
      {"{{.Payload.n}}", nestedMap(), "<nil>"},
      {"{{.Payload.x}}", Value(), "",
       "template: t:1:10: executing \"t\" at <.Payload.x>: nil pointer evaluating interface {}.x"},
      {"line1\n  {{.Payload.x}}", Value(), "",
       "template: t:2:12: executing \"t\" at <.Payload.x>: nil pointer evaluating interface {}.x"},
      {"{{.Payload.n.x}}", nestedMap(), "",
       "template: t:1:10: executing \"t\" at <.Payload.n.x>: nil pointer evaluating interface {}.x"},
      {"{{.Payload.x}}", S("abc"), "",
       "template: t:1:10: executing \"t\" at <.Payload.x>: can't evaluate field x in type string"},
      {"{{.Payload.Topic}}/{{.Payload.Qos}}", Msg("stage/left", 2), "stage/left/2"},
      {"{{.Payload.Upper}}", Msg("go"), "GO"},
      {"{{.Payload.Greet \"bob\"}}|{{\"amy\" | .Payload.Greet}}", Msg("t"), "hello bob|hello amy"},
      {"{{.Payload.Greet}}", Msg("t"), "",
       "template: t:1:10: executing \"t\" at <.Payload.Greet>: wrong number of args for Greet: want 1 got 0"},
      // The argument reassigns the only holder of the receiver.
      {"{{$x := .Payload.Clone}}{{$x.Join ($x = 1)}}", Msg("t"), "t/1"},
      {"{{.Payload.Fail}}", Msg("t"), "",
       "template: t:1:10: executing \"t\" at <.Payload.Fail>: error calling Fail: boom"},
      {"{{.Payload.secret}}", Msg("t"), "",
       "template: t:1:10: executing \"t\" at <.Payload.secret>: secret is an unexported field of struct type "
       "*mqtt.Message"},
      {"{{.Payload.Nope}}", Msg("t"), "",
       "template: t:1:10: executing \"t\" at <.Payload.Nope>: can't evaluate field Nope in type *mqtt.Message"},
      {"{{.Payload.Qos 1}}", Msg("t"), "",
       "template: t:1:10: executing \"t\" at <.Payload.Qos>: Qos has arguments but cannot be invoked as function"},
      {"{{.Payload.x 1}}", nestedMap(), "",
       "template: t:1:10: executing \"t\" at <.Payload.x>: x is not a method but has arguments"},
      {"{{(.Payload).a.b}} {{(index .Payload \"a\").b}}", nestedMap(), "deep deep"},
      {"{{$.Source}} {{$p := .Payload}}{{$p.a.b}}", nestedMap(), "src deep"},
      {"{{(nil).x}}", {}, "", "template: t:1:3: executing \"t\" at <nil>: nil is not a command"},
      {"{{nil.x}}", {}, "", "template: t:1: unexpected . after term \"nil\""},
  });
}

// A variable declared inside a block ends with it, while = inside the block changes the outer one.
// Assigning to $ leaves the dot alone, so .Source still works after {{$ = 5}}. "with $x := ..."
// sets the variable and the dot, hence "pp". A piped value becomes the last argument: "x" piped
// into printf "%s-%s" "y" prints y-x.
TEST(TemplateConformance, VariablesAndPipelines) {
  RunRows({
      {"{{$x := 1}}{{$x}}", {}, "1"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", {}, "2"},
      {"{{$ = 5}}{{$}} {{.Source}}", {}, "5 src"},
      {"{{$x}}", {}, "", "template: t:1: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", {}, "", "template: t:1: undefined variable \"$x\""},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", {}, "2"},
      {"{{with $x := .Payload}}{{$x}}{{.}}{{end}}", S("p"), "pp"},
      {"{{.Payload | printf \"%q\"}}", S("abc"), "\"abc\""},
      {"{{\"x\" | printf \"%s-%s\" \"y\"}}", {}, "y-x"},
      {"{{printf \"%d\" 12345 | len}}", {}, "5"},
      {"{{.Payload | 3}}", {}, "", "template: t:1: non executable command in pipeline stage 2"},
      {"{{$a, $b := 1}}", {}, "", "template: t:1: too many declarations in command"},
      {"{{(1}}", {}, "", "template: t:1: unclosed left paren"},
      {"{{)}}", {}, "", "template: t:1: unexpected right paren"},
  });
}

// Zero, the empty string, false, nil, a missing key and an empty list count as false; a record
// counts as true. In a chain the first branch that holds wins, and "else with" also sets the dot:
// zz is missing, so the row goes on to .Payload.x and prints x=1. An else with no open block, or a
// second one in the same "if", is refused while parsing.
TEST(TemplateConformance, IfAndWith) {
  const char* ifT = "{{if .Payload}}T{{else}}F{{end}}";
  RunRows({
      {ifT, S(""), "F"},
      {ifT, S("x"), "T"},
      {ifT, I(0), "F"},
      {ifT, F(0.5), "T"},
      {ifT, Value(), "F"},
      {ifT, L({}), "F"},
      {ifT, M({{"a", I(1)}}), "T"},
      {ifT, Msg("t"), "T"},
      {ifT, Value::OfBool(false), "F"},
      {"{{if eq .Payload 1}}one{{else if eq .Payload 2}}two{{else}}many{{end}}", I(2), "two"},
      {"{{if eq .Payload 1}}one{{else if eq .Payload 2}}two{{else}}many{{end}}", I(9), "many"},
      {"{{if .Payload.zz}}x{{end}}", M({}), ""},
      {"{{with .Payload.a}}{{.b}}{{end}}", nestedMap(), "deep"},
      {"{{with .Payload.zz}}x{{else}}none{{end}}", nestedMap(), "none"},
      {"{{with .Payload.zz}}x{{else with .Payload.x}}x={{.}}{{end}}", nestedMap(), "x=1"},
      {"{{if}}x{{end}}", {}, "", "template: t:1: missing value for if"},
      {"{{if .Payload}}x", {}, "", "template: t:1: unexpected EOF"},
      {"{{end}}", {}, "", "template: t:1: unexpected {{end}}"},
      {"{{else}}", {}, "", "template: t:1: unexpected {{else}}"},
      {"{{if 1}}{{else}}{{else}}{{end}}", {}, "", "template: t:1: expected end; found {{else}}"},
  });
}

// A single variable receives the element or map value, not the index or key; with two, the first
// is the index or key. Maps are visited in key order, and an integer n counts from 0 to n - 1, for
// which two variables are an error. An empty, nil or missing value runs the else part.
TEST(TemplateConformance, Range) {
  // In the row with continue and break, the list 1 to 5 prints 13: 2 is skipped and 4 ends the
  // loop before 5 is reached. A break in a nested range ends just the inner loop, so [[1,2,3],[4]]
  // gives 1;4;. The else part is outside the loop, so a continue there does not parse.
  RunRows({
      {"{{range .Payload}}[{{.}}]{{end}}", L({I(1), S("b")}), "[1][b]"},
      {"{{range $i, $e := .Payload}}{{$i}}:{{$e}} {{end}}", L({S("x"), S("y")}), "0:x 1:y "},
      {"{{range $k, $v := .Payload}}{{$k}}={{$v}};{{end}}", M({{"b", F(2)}, {"a", F(1)}}), "a=1;b=2;"},
      {"{{range $v := .Payload}}{{$v}}{{end}}", M({{"b", F(2)}, {"a", F(1)}}), "12"},
      {"{{range 3}}{{.}}{{end}}|{{range $i := 2}}{{$i}}{{end}}|{{range 0}}x{{else}}none{{end}}", {}, "012|01|none"},
      {"{{range $i, $e := 3}}{{end}}", {}, "",
       "template: t:1:18: executing \"t\" at <3>: can't use 3 to iterate over more than one variable"},
      {"{{range .Payload}}x{{else}}empty{{end}}", L({}), "empty"},
      {"{{range .Payload}}x{{else}}empty{{end}}", Value(), "empty"},
      {"{{range .Payload.zz}}x{{else}}empty{{end}}", M({}), "empty"},
      {"{{range .Payload}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}",
       L({I(1), I(2), I(3), I(4), I(5)}), "13"},
      {"{{range .Payload}}{{range .}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}};{{end}}",
       L({L({I(1), I(2), I(3)}), L({I(4)})}), "1;4;"},
      {"{{range .Payload}}{{.}},{{end}}", Value::OfBytes(Bytes{104, 105}), "104,105,"},
      {"{{range .Payload}}{{$.Source}}{{end}}", L({I(1), I(2)}), "srcsrc"},
      {"{{$x := 0}}{{range .Payload}}{{$x = .}}{{end}}{{$x}}", L({I(1), I(2)}), "2"},
      {"{{range .Payload}}x{{end}}", S("abc"), "",
       "template: t:1:8: executing \"t\" at <.Payload>: range can't iterate over abc"},
      {"{{break}}", {}, "", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{else}}{{continue}}{{end}}", {}, "", "template: t:1: {{continue}} outside {{range}}"},
      {"{{range $a, $b, $c := .}}{{end}}", {}, "", "template: t:1: too many declarations in range"},
  });
}

// An invoked template sees nothing of its caller but the argument: $ is 5 inside "T", and without
// an argument the dot is missing. The recursive "r" takes one byte off per call, so "abc" prints
// 3, 2 and 1 and stops at the empty string. A second definition is an error unless the body of the
// earlier one is blank, in which case the later one replaces it. A block body is a template of its
// own, so a break in it does not belong to the range around it.
TEST(TemplateConformance, DefineTemplateBlock) {
  RunRows({
      {"{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .Source}}", {}, "<src>"},
      {"{{define \"T\"}}{{.}}{{end}}{{template \"T\"}}", {}, "<no value>"},
      {"{{define \"T\"}}{{$}}{{end}}{{$x := 1}}{{template \"T\" 5}}", {}, "5"},
      {"{{block \"B\" .Source}}[{{.}}]{{end}}", {}, "[src]"},
      {"{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" slice . 1}}{{end}}{{end}}{{template \"r\" .Payload}}",
       S("abc"), "321"},
      {"x{{template \"nope\"}}", {}, "",
       "template: t:1:12: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not defined"},
      {"{{define \"T\"}}{{.x.y}}{{end}}{{template \"T\" .Payload}}", Value(), "",
       "template: t:1:18: executing \"T\" at <.x.y>: nil pointer evaluating interface {}.x"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", {}, "",
       "template: t:1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum template depth (1000)"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", {}, "",
       "template: t:1: template: multiple definition of template \"a\""},
      {"{{define \"a\"}}  {{end}}{{define \"a\"}}y{{end}}{{template \"a\"}}", {}, "y"},
      {"{{template .X}}", {}, "", "template: t:1: unexpected \".X\" in template clause"},
      {"{{if 1}}{{define \"x\"}}{{end}}{{end}}", {}, "", "template: t:1: unexpected <define> in command"},
      {"{{range .}}{{block \"b\" .}}{{break}}{{end}}{{end}}", {}, "", "template: t:1: {{break}} outside {{range}}"},
  });
}

// "and" yields its first false argument or the last one, "or" its first true argument or the last
// one, so "and 1 0 2" gives 0 and "or 0 \"\"" gives the empty string. Both stop as soon as the
// result is known: index 99 of an empty list would fail if it were evaluated.
TEST(TemplateConformance, BuiltinsLogicAndCollections) {
  // Strings are counted and indexed in bytes: "héllo" has length 6 because é takes two, and index
  // 1 of "abc" is 98. The end of a slice is exclusive, so "abcdef" from 1 to 3 is bc. Several
  // indices go one level deeper each: "l" and then 1 gives 20. With no index at all the value
  // itself comes back, even an int. A third slice bound is accepted for lists but not for strings.
  RunRows({
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} {{or 0 \"\"}}|", {}, "0 2 z |"},
      {"{{and false (index .Payload 99)}} {{or true (index .Payload 99)}}", L({}), "false true"},
      {"{{and .Payload.zz 1}}", M({}), "<no value>"},
      {"{{not 0}} {{not \"x\"}} {{not .Payload}}", Value(), "true false true"},
      {"{{len .Payload}}", S("héllo"), "6"},
      {"{{len .Payload}}", M({{"a", I(1)}}), "1"},
      {"{{len .Payload}}", Value::OfStringList({"a", "b"}), "2"},
      {"{{len 3}}", {}, "", "template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{len}}", {}, "", "template: t:1:2: executing \"t\" at <len>: wrong number of args for len: want 1 got 0"},
      {"{{index .Payload 1}}", L({S("a"), S("b")}), "b"},
      // A key absent from the map gives no value, as when selected as a field;
      // a nil stored under a key stays a nil.
      {"{{index .Payload \"l\" 1}}|{{index .Payload \"zz\"}}|{{index .Payload \"n\"}}", nestedMap(), "20|<no value>|<nil>"},
      {"{{index .Payload \"zz\" | printf \"%v\"}}|{{(index .Payload \"zz\").x}}", nestedMap(), "<nil>|<no value>"},
      {"{{index \"abc\" 1}}", {}, "98"},
      {"{{index .Payload}}", I(5), "5"},
      {"x{{index .Payload 5}}", L({}), "",
       "template: t:1:3: executing \"t\" at <index .Payload 5>: error calling index: index out of range: 5"},
      {"{{index .Payload -1}}", L({I(1)}), "",
       "template: t:1:2: executing \"t\" at <index .Payload -1>: error calling index: index out of range: -1"},
      {"{{index .Payload 1}}", I(5), "",
       "template: t:1:2: executing \"t\" at <index .Payload 1>: error calling index: can't index item of type int"},
      {"{{index .Payload \"a\"}}", L({I(1)}), "",
       "template: t:1:2: executing \"t\" at <index .Payload \"a\">: error calling index: cannot index slice/array "
       "with type string"},
      {"{{index .Payload 1}}", M({}), "",
       "template: t:1:2: executing \"t\" at <index .Payload 1>: error calling index: value has type int; should be "
       "string"},
      {"{{index nil 1}}", {}, "",
       "template: t:1:2: executing \"t\" at <index nil 1>: error calling index: index of untyped nil"},
      {"{{slice \"abcdef\" 1 3}} {{slice \"abc\" 1}} {{slice \"abc\"}}", {}, "bc bc abc"},
      {"{{slice .Payload 1 2}}", L({I(1), I(2), I(3)}), "[2]"},
      {"{{slice .Payload 0 1 2}}", L({I(1), I(2), I(3)}), "[1]"},
      {"{{slice \"abc\" 2 1}}", {}, "",
       "template: t:1:2: executing \"t\" at <slice \"abc\" 2 1>: error calling slice: invalid slice index: 2 > 1"},
      {"{{slice \"abc\" 0 1 2}}", {}, "",
       "template: t:1:2: executing \"t\" at <slice \"abc\" 0 1 2>: error calling slice: cannot 3-index slice a "
       "string"},
      {"{{slice 3 1}}", {}, "",
       "template: t:1:2: executing \"t\" at <slice 3 1>: error calling slice: can't slice item of type int"},
      {"{{call .Payload}}", S("f"), "",
       "template: t:1:2: executing \"t\" at <call .Payload>: error calling call: non-function .Payload of type "
       "string"},
      {"{{foo 1}}", {}, "", "template: t:1: function \"foo\" not defined"},
  });
}

// print puts a space between two operands only if neither is a string: 1 and 2 are separated, "a"
// touches both its neighbours, and 3 and the missing value are separated again. println separates
// everything and adds a newline. A verb without an argument is no error but shows up in the output
// as %!d(MISSING). The format itself has to be a string, and a literal, a value of another type
// and a missing value each have their own message.
TEST(TemplateConformance, BuiltinsPrintAndEscape) {
  RunRows({
      {"{{print 1 2 \"a\" 3 .Payload.zz}}", M({}), "1 2a3 <nil>"},
      {"{{println 1 \"a\"}}", {}, "1 a\n"},
      {"{{printf \"%5.2f|%-4d|%x|%q|%v|%T\" 3.14159 7 255 \"a\" .Payload .Payload}}", I(3),
       " 3.14|7   |ff|\"a\"|3|int"},
      {"{{printf \"%s-%d\" .Source 5}}", {}, "src-5"},
      {"{{printf \"%d\"}}", {}, "%!d(MISSING)"},
      {"{{printf 3}}", {}, "", "template: t:1:9: executing \"t\" at <3>: expected string; found 3"},
      {"{{printf .Payload}}", I(3), "",
       "template: t:1:9: executing \"t\" at <.Payload>: wrong type for value; expected string; got int"},
      {"{{printf .Payload.zz}}", M({}), "",
       "template: t:1:17: executing \"t\" at <.Payload.zz>: invalid value; expected string"},
      {"{{html \"<a href='x'>&\\\"\"}}", {}, "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{html .Payload.zz}} {{html 1 2}}", M({}), "&lt;no value&gt; 1 2"},
      {"{{js \"it's <b>\\\"x\\\"\\n=\"}}", {}, "it\\'s \\u003Cb\\u003E\\\"x\\\"\\u000A\\u003D"},
      {"{{urlquery \"a b&c=d/é\"}}", {}, "a+b%26c%3Dd%2F%C3%A9"},
      {"{{.Payload | urlquery}}", S("x y"), "x+y"},
  });
}

// With more than two arguments, eq is true if the first equals one of the others. Integers of
// different width and sign compare by value: the largest uint64 has the same bits as -1, yet it is
// not equal to -1 but greater. An integer and a float do not compare at all, even for 1 and 1.0,
// and float32 is treated like float64 here.
TEST(TemplateConformance, Comparisons) {
  // The row with le, gt and ge reports just the le, as execution ends at the first error. The
  // %!s(int=1) in the message for the list is expected text: it is how Go's formatting shows an
  // integer under %s. "eq 1" is refused by eq itself and names the whole command, while "ne 1"
  // fails the argument count first and names the function alone.
  RunRows({
      {"{{eq 1 2 3 1}} {{eq 1 2}} {{eq \"a\" \"a\"}} {{eq true true}}", {}, "true false true true"},
      {"{{eq .Payload 5}} {{eq 5 .Payload}}", Value::OfInt32(5), "true true"},
      {"{{lt .Payload 300}} {{gt .Payload -1}} {{eq .Payload 255}}", Value::OfUint8(255), "true true true"},
      {"{{eq .Payload -1}} {{lt -1 .Payload}}", Value::OfUint(18446744073709551615ull), "false true"},
      {"{{eq .Payload 1.5}} {{lt .Payload 2.0}}", Value::OfFloat32(1.5f), "true true"},
      {"{{lt \"a\" \"b\"}} {{ge 2 2}} {{gt 2 3}} {{le 3 3}} {{ne \"a\" \"a\"}} {{ne 1 2}}", {},
       "true true false true false true"},
      {"{{eq .Payload nil}} {{eq .Payload.zz nil}} {{eq nil nil}}", M({}), "false true true"},
      {"{{eq .Payload nil}}", Value(), "true"},
      {"{{eq .Payload \"x\"}}", Value(), "false"},
      {"{{eq 1 1.0}}", {}, "",
       "template: t:1:2: executing \"t\" at <eq 1 1.0>: error calling eq: incompatible types for comparison: int and "
       "float64"},
      // A decoded JSON number against an integer literal: the types tell why.
      {"{{eq .Payload 1}}", F(1), "",
       "template: t:1:2: executing \"t\" at <eq .Payload 1>: error calling eq: incompatible types for comparison: "
       "float64 and int"},
      {"{{ne .Payload \"1\"}}", I(1), "",
       "template: t:1:2: executing \"t\" at <ne .Payload \"1\">: error calling ne: incompatible types for "
       "comparison: int and string"},
      {"{{lt .Payload 2}}", F(1), "",
       "template: t:1:2: executing \"t\" at <lt .Payload 2>: error calling lt: incompatible types for comparison: "
       "float64 and int"},
      {"{{le .Payload 2}} {{gt .Payload 2}} {{ge .Payload 2}}", Value::OfFloat32(1), "",
       "template: t:1:2: executing \"t\" at <le .Payload 2>: error calling le: incompatible types for comparison: "
       "float32 and int"},
      {"{{gt 2 .Payload}}", S("x"), "",
       "template: t:1:2: executing \"t\" at <gt 2 .Payload>: error calling gt: incompatible types for comparison: "
       "int and string"},
      {"{{ge .Payload.n 1.5}}", M({{"n", Value::OfInt64(1)}}), "",
       "template: t:1:2: executing \"t\" at <ge .Payload.n 1.5>: error calling ge: incompatible types for "
       "comparison: int64 and float64"},
      {"{{lt true false}}", {}, "",
       "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison"},
      {"{{lt nil 1}}", {}, "",
       "template: t:1:2: executing \"t\" at <lt nil 1>: error calling lt: invalid type for comparison"},
      {"{{eq .Payload .Payload}}", L({I(1)}), "",
       "template: t:1:2: executing \"t\" at <eq .Payload .Payload>: error calling eq: non-comparable type [%!s(int=1)]: "
       "[]interface {}"},
      {"{{eq 1}}", {}, "",
       "template: t:1:2: executing \"t\" at <eq 1>: error calling eq: missing argument for comparison"},
      {"{{ne 1}}", {}, "", "template: t:1:2: executing \"t\" at <ne>: wrong number of args for ne: want 2 got 1"},
      {"{{eq .Payload .Payload}}", Msg("t"), "true"},
  });
}

TEST(TemplateConformance, LexicalErrors) {
  RunRows({
      {"{{.Payload", {}, "", "template: t:1: unclosed action"},
      {"a\n{{.Payload\n", {}, "", "template: t:3: unclosed action started at t:2"},
      {"{{\"abc}}", {}, "", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", {}, "", "template: t:1: unterminated raw quoted string"},
      {"{{'ab}}", {}, "", "template: t:1: unterminated character constant"},
      {"{{'ab'}}", {}, "", "template: t:1: malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", {}, "", "template: t:1: invalid syntax"},
      {"{{/* x }}", {}, "", "template: t:1: unclosed comment"},
      {"{{/* x */ y}}", {}, "", "template: t:1: comment ends before closing delimiter"},
      {"{{3x}}", {}, "", "template: t:1: bad number syntax: \"3x\""},
      {"{{.a#}}", {}, "", "template: t:1: bad character U+0023 '#'"},
      {"{{\x01}}", {}, "", "template: t:1: unrecognized character in action: U+0001"},
      {"{{.Payload.}}", {}, "", "template: t:1: unexpected <.> in operand"},
      {"{{$x := 1}}{{$x :}}", {}, "", "template: t:1: expected :="},
      {"{{$x :}}", {}, "", "template: t:1: undefined variable \"$x\""},
      {"{{ \"a\" \"b\"c}}", {}, "", "template: t:1: unexpected \"c\" in operand"},
      {"{{1i}}", {}, "", "template: t:1: illegal number syntax: \"1i\""},
  });
}

TEST(TemplateLimits, DeepParenthesesFailToParse) {
  // The parentheses are balanced, so their number is the one thing wrong with this text.
  std::string text = "{{" + std::string(kMaxParseDepth + 1, '(') + "1" + std::string(kMaxParseDepth + 1, ')') + "}}";
  auto t = Template::Parse("deep", text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "template: deep:1: max expression depth exceeded");

  // A counterpart that must parse and run, so that a parser refusing all nested parentheses would
  // not pass. It relies on 50 being within kMaxParseDepth.
  std::string ok = "{{" + std::string(50, '(') + "1" + std::string(50, ')') + "}}";
  auto t2 = Template::Parse("ok", ok);
  ASSERT_TRUE(t2.ok()) << t2.error().Message();
  EXPECT_EQ(*t2->Execute(Value()), "1");
}

TEST(TemplateLimits, DeepControlNestingFailsToParse) {
  std::string text;
  // The <= opens one block more than kMaxParseDepth, and the loop below closes as many. Blocks and
  // parentheses end with the same message.
  for (int i = 0; i <= kMaxParseDepth; ++i) text += "{{if 1}}";
  for (int i = 0; i <= kMaxParseDepth; ++i) text += "{{end}}";
  auto t = Template::Parse("deep", text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "template: deep:1: max expression depth exceeded");
}

TEST(TemplateLimits, RunawayLoopsAndOutputStop) {
  auto loop = Template::Parse("loop", "{{range 100000000000}}{{end}}");
  ASSERT_TRUE(loop.ok());
  std::string out;
  // The loop body is empty and prints nothing, so the output limit could not end it; the rounds
  // themselves have to count as steps.
  Error e = loop->ExecuteTo(out, Value(), ExecLimits{.maxSteps = 1000});
  EXPECT_NE(e.Message().find("exceeded maximum number of execution steps (1000)"), std::string::npos)
      << e.Message();

  // Each round prints a number padded to 1000 bytes. All the rounds together would give 1,000,000
  // bytes, and the limit of 10,000 is used up after ten of them.
  auto big = Template::Parse("big", "{{range 1000}}{{printf \"%1000d\" 1}}{{end}}");
  ASSERT_TRUE(big.ok());
  // ExecuteTo appends to the string it is given, so it is emptied before being used again.
  out.clear();
  e = big->ExecuteTo(out, Value(), ExecLimits{.maxOutputBytes = 10000});
  // Searched for as a part of the message, which also holds the position of the failing action.
  EXPECT_NE(e.Message().find("output exceeds maximum size (10000 bytes)"), std::string::npos) << e.Message();
}

TEST(Template, ExecuteToAppendsAndExecuteTemplatePicksADefinition) {
  auto t = Template::Parse("main", "{{define \"sub\"}}sub:{{.Source}}{{end}}main:{{.Source}}");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  std::string out = "prefix ";
  // The returned Error converts to true when there is one, so false means success.
  ASSERT_FALSE(t->ExecuteTo(out, Env({}, "in")));
  EXPECT_EQ(out, "prefix main:in");
  // Runs the definition directly: the dot is the argument given here, and the text of the main
  // template is not printed.
  EXPECT_EQ(*t->ExecuteTemplate("sub", Env({}, "x")), "sub:x");
  EXPECT_EQ(t->ExecuteTemplate("zz", Value()).error().Message(),
            "template: no template \"zz\" associated with template \"main\"");
  // The main template counts as one of the names, next to those it defines.
  EXPECT_EQ(t->TemplateNames(), (std::vector<std::string>{"main", "sub"}));
  EXPECT_EQ(t->Name(), "main");

  // A template that was never parsed has to return an error when executed.
  Template empty;
  EXPECT_FALSE(empty.Execute(Value()).ok());
}

TEST(Template, ExecutesConcurrentlyFromManyThreads) {
  auto t = Template::Parse("c", "{{range $i, $e := .Payload}}{{$i}}={{printf \"%s-%d\" $e $i}};{{end}}{{.Source}}");
  ASSERT_TRUE(t.ok());
  // Declared const, so the threads can call only what the class offers on a const object.
  const Template shared = *t;
  std::vector<std::thread> threads;
  // One element per thread. Different elements of a vector<int> can be written at the same time
  // without a lock; a vector<bool> packs its elements together and would not allow that.
  std::vector<int> failures(8, 0);
  for (int n = 0; n < 8; ++n) {
    // n is captured by value because the loop changes it while the threads run. The other two are
    // captured by reference and have to outlive the threads, which the joins below ensure.
    threads.emplace_back([&shared, &failures, n] {
      const std::string id = "s" + std::to_string(n);
      Value dot = Env(L({S(id), S("b")}), id);
      // For n = 3 this is 0=s3-0;1=b-1;s3. The id differs per thread, so state shared by mistake
      // between two runs shows up as a wrong text.
      const std::string want = "0=" + id + "-0;1=b-1;" + id;
      for (int k = 0; k < 2000; ++k) {
        auto out = shared.Execute(dot);
        if (!out.ok() || *out != want) ++failures[n];
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, when no thread writes any more.
  for (int n = 0; n < 8; ++n) EXPECT_EQ(failures[n], 0) << "thread " << n;
}

}  // namespace
}  // namespace velmora::tmpl
