// HTML mode: what an action's output becomes in each context.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/template/template.hpp"
#include "tests/unit/template/fixture.hpp"

namespace velmora::tmpl {
namespace {

using namespace velmora::tmpltest;

// The payload is wrapped in an envelope before the run, so a template reaches it as .Payload,
// while a bare {{.}} at the top level would be the envelope.
struct Row {
  const char* text;
  Value payload;
  std::string want;
};

// The ASSERT lines return from this helper only: a row that fails to parse or run skips the rows
// after it, but the calling test goes on. A wrong output is an EXPECT, so the next row still runs.
void RunHtml(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto t = Template::Parse("template", row.text, Mode::Html);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto out = t->Execute(Env(row.payload));
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, row.want);
  }
}

// The value is printed first and its text escaped as a whole, so a map gives map[a:&lt;]. The
// second row passes a length of 8 because the string starts with a NUL, which would otherwise end
// it at once; that NUL comes out as U+FFFD. A nil or missing value prints nothing here, where text
// mode writes <nil> or <no value>.
TEST(HtmlTemplate, PlainTextUsesTheSevenCharacterTable) {
  RunHtml({
      {"{{.Payload}}", S("a+b<c"), "a&#43;b&lt;c"},
      {"{{.Payload}}", S(std::string("\0\"&'+<>x", 8)), "\xEF\xBF\xBD&#34;&amp;&#39;&#43;&lt;&gt;x"},
      {"[{{.Payload}}]", Value(), "[]"},
      {"[{{.Payload.x}}]", M({}), "[]"},
      {"{{.Payload}}", I(7), "7"},
      {"{{.Payload}}", M({{"a", S("<")}}), "map[a:&lt;]"},
      {"<p>{{.Payload}}</p>", S("<b>"), "<p>&lt;b&gt;</p>"},
      // A trailing html stands in for the contextual escaper: its own table
      // (which leaves + alone), applied once.
      {"{{.Payload | html}}", S("<&>"), "&lt;&amp;&gt;"},
      {"{{html .Payload}}", S("a+b"), "a+b"},
      {"{{.Payload.zz | html}}|{{.Payload.zz}}", M({}), "&lt;no value&gt;|"},
      // Functions inside the pipeline keep their own output; only the result
      // is escaped.
      {"{{printf \"<%s>\" .Payload}}", S("x"), "&lt;x&gt;"},
      {"<textarea>{{.Payload}}</textarea>", S("</textarea><b>"), "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      {"<script>1</script>{{.Payload}}", S("<"), "<script>1</script>&lt;"},
  });
}

// Without quotes a space would end the value, so "a b=c" becomes a&#32;b&#61;c. An empty unquoted
// value is replaced by ZgotmplZ, as in "title= x" a browser would take x for the value. Where the
// action stands for an attribute or element name, a plain name such as checked or b passes, while
// onclick, script and a name with a space are replaced.
TEST(HtmlTemplate, Attributes) {
  RunHtml({
      {"<a title=\"{{.Payload}}\">", S("x\" onclick=\"y"), "<a title=\"x&#34; onclick=&#34;y\">"},
      {"<a title='{{.Payload}}'>", S("it's"), "<a title='it&#39;s'>"},
      {"<a title={{.Payload}}>", S("a b=c"), "<a title=a&#32;b&#61;c>"},
      {"<a title={{.Payload}} x>", S(""), "<a title=ZgotmplZ x>"},
      {"<input {{.Payload}}>", S("checked"), "<input checked>"},
      {"<input {{.Payload}}>", S("onclick"), "<input ZgotmplZ>"},
      {"<input {{.Payload}}=1>", S("a b"), "<input ZgotmplZ=1>"},
      {"<{{.Payload}}>", S("script"), "<ZgotmplZ>"},
      {"<{{.Payload}}>", S("b"), "<b>"},
  });
}

// The place in the URL decides. At its start the scheme is checked and the rest is only
// normalized, so "a b?c=d" keeps its ? and = and just the space becomes %20. After "?q=" the value
// must stay one parameter, so & becomes %26 and / becomes %2f. With urlquery the space is already
// a +, which is then escaped for the attribute as &#43;.
TEST(HtmlTemplate, Urls) {
  RunHtml({
      {"<a href=\"{{.Payload}}\">", S("javascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Payload}}\">", S("http://x.org/a b?c=d"), "<a href=\"http://x.org/a%20b?c=d\">"},
      {"<a href=\"/s?q={{.Payload}}\">", S("a&b c/d"), "<a href=\"/s?q=a%26b%20c%2fd\">"},
      {"<a href=\"/s?q={{.Payload | urlquery}}\">", S("a b"), "<a href=\"/s?q=a&#43;b\">"},
      {"<img src={{.Payload}}>", S("/x.png"), "<img src=/x.png>"},
      {"<a data-url=\"{{.Payload}}\">", S("vbscript:x"), "<a data-url=\"#ZgotmplZ\">"},
  });
}

// Outside quotes a value becomes a JavaScript literal. Numbers and null get a space on each side,
// so that they cannot join a neighbouring word; strings and objects bring their own delimiters.
// Inside quotes, a regular expression or a template literal only the characters are escaped, with
// ".*" giving \.\* in the expression. A value in a comment is dropped. In onclick the JavaScript
// escaping comes first and the HTML escaping second, so the quotes around x arrive as &#34;.
TEST(HtmlTemplate, ScriptsAndEventHandlers) {
  RunHtml({
      {"<script>var x = {{.Payload}};</script>", S("a\"</script>"),
       "<script>var x = \"a\\\"\\u003c/script\\u003e\";</script>"},
      {"<script>var x = {{.Payload}};</script>", I(5), "<script>var x =  5 ;</script>"},
      {"<script>var x = {{.Payload}};</script>", M({{"a", L({F(1), Value::OfBool(true)})}}),
       "<script>var x = {\"a\":[1,true]};</script>"},
      {"<script>var x = {{.Payload}};</script>", Value(), "<script>var x =  null ;</script>"},
      {"<script>var x = '{{.Payload}}';</script>", S("it's </script>"),
       "<script>var x = 'it\\u0027s \\u003c\\/script\\u003e';</script>"},
      {"<script>var x = \"a\\\"{{.Payload}}\";</script>", S("\""), "<script>var x = \"a\\\"\\u0022\";</script>"},
      {"<script>// {{.Payload}}\nx</script>", S("hidden"), "<script>// \nx</script>"},
      {"<script>var r = /a{{.Payload}}/;</script>", S(".*"), "<script>var r = /a\\.\\*/;</script>"},
      {"<script>var t = `{{.Payload}}`;</script>", S("${x}`"), "<script>var t = `\\u0024\\u007bx\\u007d\\u0060`;</script>"},
      {"<button onclick=\"f({{.Payload}})\">", S("x"), "<button onclick=\"f(&#34;x&#34;)\">"},
      {"<button onclick=\"f('{{.Payload}}')\">", S("a'b"), "<button onclick=\"f('a\\u0027b')\">"},
  });
}

// A record's JSON inside a script is the one lib/json writes: its JSON names,
// omitEmpty and a JSON form of its own count; one that only prints itself
// is its text.
struct Cue : Record {
  std::string name;
  std::string note;
  // Picks the description with its own JSON form, unless textOnly is set, which wins.
  bool withJsonForm = false;
  bool textOnly = false;
  // Chooses the description per object, not per class. It returns a reference, so the descriptions
  // are function statics that outlive the call. The static_casts in them hold because no other
  // type hands these descriptions out.
  const RecordType& Type() const override {
    static const RecordType fields{
        .typeName = "test.Cue",
        .fields = {{.name = "Name",
                    .get = [](const Record& r) { return Value::OfString(static_cast<const Cue&>(r).name); },
                    .jsonName = "name"},
                   {.name = "Note",
                    .get = [](const Record& r) { return Value::OfString(static_cast<const Cue&>(r).note); },
                    .jsonName = "note",
                    .omitEmpty = true}},
        .textForm = nullptr,
    };
    // The text form differs from the JSON form on purpose of the check: a script showing "cue"
    // instead of the name would mean that the wrong one was used.
    static const RecordType own{
        .typeName = "test.CueJSON",
        .textForm = [](const Record&) { return std::string("cue"); },
        .jsonForm = [](const Record& r) -> Result<std::string> { return "\"" + static_cast<const Cue&>(r).name + "\""; },
    };
    static const RecordType text{
        .typeName = "test.CueText",
        .textForm = [](const Record& r) { return "cue " + static_cast<const Cue&>(r).name; },
    };
    return textOnly ? text : (withJsonForm ? own : fields);
  }
};

// With both flags left out the record is written field by field.
Value cue(std::string name, std::string note, bool withJsonForm = false, bool textOnly = false) {
  auto c = std::make_shared<Cue>();
  c->name = std::move(name);
  c->note = std::move(note);
  c->withJsonForm = withJsonForm;
  c->textOnly = textOnly;
  return Value::OfRecord(c);
}

TEST(HtmlTemplate, ScriptValuesAreTheirJson) {
  RunHtml({
      {"<script>var c = {{.Payload}};</script>", cue("<go>", ""), "<script>var c = {\"name\":\"\\u003cgo\\u003e\"};</script>"},
      {"<script>var c = {{.Payload}};</script>", cue("a", "b"), "<script>var c = {\"name\":\"a\",\"note\":\"b\"};</script>"},
      {"<script>var c = {{.Payload}};</script>", cue("a", "", true), "<script>var c = \"a\";</script>"},
      {"<script>var c = {{.Payload}};</script>", cue("a", "", false, true), "<script>var c = \"cue a\";</script>"},
      {"<script>var c = {{.Payload}};</script>", M({{"c", cue("a", "")}}), "<script>var c = {\"c\":{\"name\":\"a\"}};</script>"},
      {"<script>var c = {{.Payload}};</script>", Value::OfFloat64(std::nan("")), "<script>var c =  null ;</script>"},
  });
}

// A value that could leave its place in the style is replaced as a whole. Inside a CSS string the
// quote becomes \22 and a space: the space ends the hex escape, without which the following b
// would be read as a third hex digit. After the HTML comment closes, the next action is plain text
// again.
TEST(HtmlTemplate, StylesAndComments) {
  RunHtml({
      {"<p style=\"color: {{.Payload}}\">", S("red"), "<p style=\"color: red\">"},
      {"<p style=\"color: {{.Payload}}\">", S("expression(alert(1))"), "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { color: {{.Payload}} }</style>", S("}body{x"), "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.Payload}}\" }</style>", S("a\"b"),
       "<style>p { font-family: \"a\\22 b\" }</style>"},
      {"<!-- {{.Payload}} -->x{{.Payload}}", S("<"), "<!--  -->x&lt;"},
  });
}

// An escaper that cannot end its action is reported when the template runs,
// before anything is written, for every use the run can reach.
TEST(HtmlTemplate, HtmlInsideAPipelineFailsAtExecution) {
  const std::string kRefused = "predefined escaper \"html\" disallowed in template";
  // An error gives the line and the column, counted from 0, where the action's pipeline starts: in
  // x{{html the word html is at 3. want is compared only when error is empty.
  struct Case {
    const char* text;
    std::string error;  // empty: runs
    std::string want = {};
  };
  const std::vector<Case> cases = {
      {"x{{html .Payload | printf \"%s\"}}", "html/template:template:1:3: " + kRefused},
      {"{{.Payload | urlquery | html}}", "html/template:template:1:2: predefined escaper \"urlquery\" disallowed in template"},
      // Never run, still refused, as the branch may run another time.
      {"{{if false}}{{html .Payload | len}}{{end}}", "html/template:template:1:14: " + kRefused},
      {"{{define \"x\"}}{{html . | len}}{{end}}{{template \"x\" .Payload}}", "html/template:template:1:16: " + kRefused},
      // Where html would end an unquoted attribute value.
      {"<p title={{.Payload | html}}>", "html/template:template:1:11: " + kRefused},
      {"{{template \"nope\"}}", "html/template:template:1:11: no such template \"nope\""},
      // Actions that only declare print nothing, so escape nothing.
      {"{{$x := html .Payload | len}}{{$x}}", "", "8"},
      {"{{$x := 0}}{{$x = html .Payload | len}}{{$x}}", "", "8"},
      // Code after break or continue never runs.
      {"{{range 2}}{{break}}{{html . | len}}{{end}}x", "", "x"},
      {"{{range 2}}{{.}}{{continue}}{{html . | len}}{{end}}", "", "01"},
      // A template nobody invokes.
      {"{{define \"x\"}}{{html . | len}}{{end}}{{.Payload}}", "", "&lt;&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("template", c.text, Mode::Html);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::string out;
    // ExecuteTo instead of Execute, so that what a failed run has written can be inspected. html
    // turns the payload "<>" into &lt;&gt;, which is 8 bytes; that is the 8 in the rows that print
    // a length.
    Error err = t->ExecuteTo(out, Env(S("<>")));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_EQ(err.Message(), c.error);
      // Found while running, an unquoted attribute keeps what came before.
      if (std::string(c.text).find("title") == std::string::npos) {
        // The exception goes by the word title anywhere in the text, so a new row that contains it
        // skips this check as well.
        EXPECT_EQ(out, "");
      }
    }
  }
  // The same text is fine as plain text.
  EXPECT_EQ(*Template::Parse("template", "x{{html .Payload | printf \"%s\"}}")->Execute(Env(S("<"))), "x&lt;");
}

// One definition gives two results: "v" is escaped as a URL where the href invokes it and as text
// after the tag. The range body starts and ends in plain text, so each round finds the same
// context.
TEST(HtmlTemplate, ContextFollowsBranchesAndInvokedTemplates) {
  RunHtml({
      {"{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .Payload}}\">{{template \"v\" .Payload}}",
       S("javascript:x"), "<a href=\"#ZgotmplZ\">javascript:x"},
      {"{{range .Payload}}<i title={{.}}>{{end}}", L({S("a b"), S("c")}), "<i title=a&#32;b><i title=c>"},
  });
}

}  // namespace
}  // namespace velmora::tmpl
