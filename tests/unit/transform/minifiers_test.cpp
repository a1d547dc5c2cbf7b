// The five minifiers through their shared instances: tables of bodies and the exact output.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "transform/transformer.h"

namespace {

// One row of a table; name appears in the failure message.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// Checks each row for the exact output and also that a minifier never makes its input longer. A
// refused row ends the table, because ASSERT returns from this function, whereas a wrong output
// lets the later rows run.
void run_cases(const transform::Transformer& minifier, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = minifier.transform(c.input);
        ASSERT_TRUE(out.has_value()) << out.error().joined();
        EXPECT_EQ(*out, c.expected);
        EXPECT_LE(out->size(), c.input.size());
    }
}

// In code a run of spaces, tabs, vertical tabs or form feeds becomes one space, so indentation
// shrinks to a single space, and whitespace at the end of a line goes. Line endings stay, CRLF
// included, because a line break can end a statement in JavaScript. Strings, comments and template
// text are copied as they are, while code inside ${ } is collapsed again, with nested braces and
// templates tracked to find its end.
TEST(JsMinifier, Cases) {
    // A slash may divide, open a regex or start a comment, and telling these apart needs a parser.
    // So after a slash in code the rest of the line is kept, bar trailing spaces, and collapsing
    // resumes on the next line. If that stretch may leave a template, block comment or continued
    // string open, the state is unknown and everything after it stays. Braces count as such a risk
    // only inside a substitution: `${a / b} may have closed it, whereas if (a / b) { does no harm.
    run_cases(
        transform::transformer::JS,
        {
            {"collapse and indent", "var  a =\t1;   \n  b();", "var a = 1;\n b();"},
            {"after slash keeps the line", "x = a / b;   // c   ", "x = a / b;   // c"},
            {"regex untouched", "r = /['\"]  +/g;  x", "r = /['\"]  +/g;  x"},
            {"string spaces", "s = 'a   b' +   t", "s = 'a   b' + t"},
            {"escaped quote", "'it\\'s   x'", "'it\\'s   x'"},
            {"comments stay", "/*! keep   me */\n/* a   b */  x  // y  z", "/*! keep   me */\n/* a   b */ x // y  z"},
            {"crlf", "a;  \r\n  b;", "a;\r\n b;"},
            {"line of spaces", "a\n    \nb", "a\n\nb"},
            {"unterminated block comment", "a  /* x   y", "a /* x   y"},
            {"unterminated string", "a  'x   y", "a 'x   y"},
            {"comments do not nest", "/* a /* b */ c */  d   e", "/* a /* b */ c */  d   e"},
            {"leading whitespace", "   a", " a"},
            {"only whitespace", "  \t \t ", ""},
            {"vertical tab and form feed", "a\v\fb", "a b"},
            {"no-break space is code", "a\xC2\xA0  b", "a\xC2\xA0 b"},
        // Template literals: text never changes, substitutions are code.
            {"multi-line template", "t = `a   b\n    c`;  x", "t = `a   b\n    c`; x"},
            {"substitution is code", "t = `a  ${ x   +  y }  b`", "t = `a  ${ x + y }  b`"},
            {"nested template", "`a  ${ f(`b  ${c}  d`) }  e`  ;", "`a  ${ f(`b  ${c}  d`) }  e` ;"},
            {"braces inside substitution", "`a  ${ {k:  1}.k }  b`", "`a  ${ {k: 1}.k }  b`"},
            {"string in substitution", "`${ '}  ' }  x`", "`${ '}  ' }  x`"},
            {"escaped backtick", "`a\\`  b`  c", "`a\\`  b` c"},
        // An after-slash stretch that hides the state: the rest stays as it is.
            {"backtick after slash", "x = a / `b\n   c   d`;\n  e   f", "x = a / `b\n   c   d`;\n  e   f"},
            {"open block comment after slash", "x = a / 2 /* c\n   d */  e", "x = a / 2 /* c\n   d */  e"},
            {"closed block comment after slash", "x = a / 2 /* c */\n   d", "x = a / 2 /* c */\n d"},
            {"brace after slash in substitution", "`${a / b}  c`\n   d", "`${a / b}  c`\n   d"},
            {"backslash at line end after slash", "x = a / 'b\\\n  c'  ;\n  d", "x = a / 'b\\\n  c'  ;\n  d"},
            {"braces after slash outside templates", "if (a / b) {   c }\n  d", "if (a / b) {   c }\n d"},
            {"script end tag is text", "s = '</script>'  ;", "s = '</script>' ;"},
        });
}

TEST(JsMinifier, RefusesInvalidUtf8) {
    // In order: a byte that UTF-8 never uses, an overlong form of NUL, an encoded surrogate, and a
    // three-byte character cut off after two bytes.
    for (std::string_view body : {std::string_view("a\xff"), std::string_view("a\xC0\x80"),
                                  std::string_view("\xED\xA0\x80"), std::string_view("ok\xE2\x82")}) {
        const auto out = transform::transformer::JS.transform(body);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), "JavaScript is not UTF-8");
        EXPECT_EQ(out.error().chain().size(), 2u);
    }
}

TEST(CssMinifier, Cases) {
    run_cases(transform::transformer::CSS,
              {
                  {"rule", "a  {  color :  red ;  }", "a{color :red;}"},
                  {"comments", "a /* note */ b", "a b"},
                  {"empty comment", "a/**/b", "a b"},
                  {"comment before separator", "a/* x */,b", "a,b"},
                  {"licence comment", "/*! licence */a{}", "a{}"},
                  {"descendant hover", "a :hover{}", "a :hover{}"},
                  {"bootstrap validation", ".was-validated :valid ~ .x {}", ".was-validated :valid ~ .x{}"},
                  {"pseudo class", "a:hover , b::before{}", "a:hover,b::before{}"},
                  {"combinators", "div  >  p  +  q", "div>p + q"},
                  {"calc", "width: calc(100%  -  2px)", "width:calc(100% - 2px)"},
                  {"string untouched", "content: 'a  /*  b'", "content:'a  /*  b'"},
                  {"escaped quote in string", "'it\\'s'  x", "'it\\'s' x"},
                  {"unterminated comment", "a{b:c} /* unterminated", "a{b:c}"},
                  {"line feed between words", "a\nb", "a b"},
                  {"no-break space is part of a name", "a\xC2\xA0  b", "a\xC2\xA0 b"},
                  {"slashes", "a // b", "a // b"},
                  {"comments do not nest", "a /* x /* y */ b */", "a b */"},
                  {"escaped quote outside strings", "a\\'b  c", "a\\'b c"},
                  {"escaped separator", ".a\\:b  :hover{}", ".a\\:b :hover{}"},
                  {"escaped space", ".a\\  .b{}", ".a\\  .b{}"},
                  {"hex escape keeps its space", ".\\31 23  .x{}", ".\\31 23 .x{}"},
                  {"hex escape then descendant", ".\\31  a{}", ".\\31  a{}"},
                  {"escaped comment start", "a\\/* b */c", "a\\/* b */c"},
                  {"string after separator", "content: 'x'", "content:'x'"},
                  {"url spaces", "url( 'x' )", "url( 'x' )"},
                  {"important", "color: red  !important ;", "color:red !important;"},
                  {"leading and trailing", " \n a{} \t\n", "a{}"},
                  {"only comments", " /* a */  /* b */ ", ""},
                  {"media query", "@media screen and (max-width : 100px) { a { b : c } }",
                   "@media screen and (max-width :100px){a{b :c}}"},
              });
}

TEST(CssMinifier, RefusesInvalidUtf8) {
    // 0x80 is a continuation byte and cannot start a character.
    const auto out = transform::transformer::CSS.transform("a{}\x80");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "CSS is not UTF-8");
}

// Only comments are removed; whitespace stays, since it can show on the page. Comments that carry
// meaning are kept: conditional comments, the empty and blank ones, and markers that scripts look
// for, such as the knockout and hydration forms. A comment ends at the first closing mark, so in
// a<!-- x <!-- y -->b--> the tail b--> remains as text. If a comment is never closed, the whole
// document comes back unchanged, even the closed comments before it.
TEST(HtmlMinifier, Cases) {
    // What looks like a comment inside script, style, textarea, title and the other raw elements
    // is their text and must stay. A self-closing slash does not close a script in HTML, so its
    // content still runs to the end tag, and plaintext has no end tag at all, so all that follows
    // it is kept. A less-than sign opens a tag only when a name follows, so a < b is text. Inside
    // a tag quotes are respected, which keeps <!-- keep --> in an attribute; if no closing > is
    // found, comments are removed as in text.
    run_cases(
        transform::transformer::HTML,
        {
            {"prose comment", "a<!-- c -->b", "ab"},
            {"whitespace kept", "<p>  x  </p>", "<p>  x  </p>"},
            {"conditional comment", "<!--[if IE]><p>x</p><![endif]-->", "<!--[if IE]><p>x</p><![endif]-->"},
            {"downlevel revealed", "<!--[if !IE]><!--> x <!--<![endif]-->", "<!--[if !IE]><!--> x <!--<![endif]-->"},
            {"script content", "<script>if (a) {} <!-- kept --></script>", "<script>if (a) {} <!-- kept --></script>"},
            {"style content", "<STYLE><!-- kept --></Style><!-- gone -->", "<STYLE><!-- kept --></Style>"},
            {"textarea and title", "<textarea><!-- a --></textarea><title><!-- b --></title>",
             "<textarea><!-- a --></textarea><title><!-- b --></title>"},
            {"more raw elements", "<xmp><!-- a --></xmp><noscript><!-- b --></noscript><iframe><!-- c --></iframe>",
             "<xmp><!-- a --></xmp><noscript><!-- b --></noscript><iframe><!-- c --></iframe>"},
            {"comment after script", "<script>x</script><!-- c -->y", "<script>x</script>y"},
            {"self-closing script still opens", "<script src='x'/><!-- c --></script><!-- d -->",
             "<script src='x'/><!-- c --></script>"},
            {"comment inside a tag", "<div title='<!-- keep -->'>", "<div title='<!-- keep -->'>"},
            {"unterminated comment", "<!-- a -->x <!-- never closed", "<!-- a -->x <!-- never closed"},
            {"short unterminated comment", "<!-- x", "<!-- x"},
            {"empty comments stay", "a<!---->b<!-->c<!--->d", "a<!---->b<!-->c<!--->d"},
            {"abrupt close", "a<!-->b<!-- c -->d", "a<!-->bd"},
            {"bang close", "a<!-- x --!>b", "ab"},
            {"comments do not nest", "a<!-- x <!-- y -->b-->c", "ab-->c"},
            {"hydration markers", "<!--$--><p>x</p><!--/$--><!--[--><!--]--><!--lit-part abc-->",
             "<!--$--><p>x</p><!--/$--><!--[--><!--]--><!--lit-part abc-->"},
            {"text separator", "a<!-- -->b", "a<!-- -->b"},
            {"knockout", "<!-- ko foreach: x --><p></p><!-- /ko --><!-- note -->",
             "<!-- ko foreach: x --><p></p><!-- /ko -->"},
            {"crlf and non-ascii", "\xC3\xA9\r\n\t<!-- x -->", "\xC3\xA9\r\n\t"},
            {"lone less-than", "a < b", "a < b"},
            {"less-than followed by space is text", "a < b's <!-- c --> '>", "a < b's  '>"},
            {"stretch to a later >", "<b title=\"<!-- x -->\" <!-- y --> >z", "<b title=\"<!-- x -->\" <!-- y --> >z"},
            {"no closing >", "<a href='x <!-- c -->", "<a href='x "},
            {"raw element left open by a scan", "<script>if (a <b) x()</script><!-- c -->",
             "<script>if (a <b) x()</script><!-- c -->"},
            {"plaintext", "<plaintext><!-- a --></plaintext><!-- b -->", "<plaintext><!-- a --></plaintext><!-- b -->"},
            {"doctype", "<!DOCTYPE html><!-- c --><html>", "<!DOCTYPE html><html>"},
        });
}

// 0xC3 announces a two-byte character, but a less-than sign follows. An empty page is valid and
// stays empty, whereas the JSON minifier refuses empty input.
TEST(HtmlMinifier, RefusesInvalidUtf8AndKeepsEmpty) {
    const auto bad = transform::transformer::HTML.transform("<p>\xC3</p>");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "HTML is not UTF-8");
    const auto empty = transform::transformer::HTML.transform("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
}

// SVG is handled as XML, so there are no raw elements; CDATA is the one place where comment marks
// are text, and only in upper case. Comment marks inside an attribute are removed, unlike in HTML,
// but well-formed XML has no bare less-than sign there. An unterminated comment or CDATA section
// returns the whole input unchanged.
TEST(SvgMinifier, Cases) {
    run_cases(transform::transformer::SVG,
              {
                  {"comment", "<svg><!-- c --><g/></svg>", "<svg><g/></svg>"},
                  {"whitespace kept", "<svg>  <g/>  </svg>", "<svg>  <g/>  </svg>"},
                  {"cdata", "<![CDATA[ <!-- kept --> ]]><!-- x -->", "<![CDATA[ <!-- kept --> ]]>"},
                  {"lower-case cdata is text", "<![cdata[ <!-- x --> ]]>", "<![cdata[  ]]>"},
                  {"comment in attribute", "<g title='<!-- x -->'/>", "<g title=''/>"},
                  {"unterminated comment", "<!-- a --><g/><!-- b", "<!-- a --><g/><!-- b"},
                  {"unterminated cdata", "<!-- a --><![CDATA[ x", "<!-- a --><![CDATA[ x"},
                  {"short unterminated comment", "<!-- x", "<!-- x"},
                  {"comments do not nest", "a<!-- x <!-- y -->b-->c", "ab-->c"},
                  {"declaration and doctype", "<?xml version='1.0'?>\n<!DOCTYPE svg>\n<svg/>",
                   "<?xml version='1.0'?>\n<!DOCTYPE svg>\n<svg/>"},
                  {"empty", "", ""},
              });
}

// Only whitespace outside strings goes; the tokens are copied and not written anew from parsed
// values. That keeps 1.50 and -0 as spelled, 18446744073709551617 exact although it is 2^64 + 1,
// and both entries of a duplicate key.
TEST(JsonMinifier, Cases) {
    // The deepest nesting accepted: 127 levels pass here and 128 are refused in the next test.
    std::string deep127(127, '[');
    deep127 += std::string(127, ']');
    run_cases(
        transform::transformer::JSON,
        {
            {"whitespace between tokens", "{ \"b\" : 1 , \"a\" : [ true , null ] }", "{\"b\":1,\"a\":[true,null]}"},
            {"duplicates kept", "{\"a\":1, \"a\":2}", "{\"a\":1,\"a\":2}"},
            {"number texts kept", " [1.0, 1E2, 1.50, -0, 18446744073709551617 ] ",
             "[1.0,1E2,1.50,-0,18446744073709551617]"},
            {"escapes kept", "[ \"\\u00e9 \\/ \\\" x \" ]", "[\"\\u00e9 \\/ \\\" x \"]"},
            {"scalar", " 42 ", "42"},
            {"strings keep spaces", "{\"a b\" : \" c \\n \"}", "{\"a b\":\" c \\n \"}"},
            {"127 levels", deep127, deep127},
            {"empty containers", "[ { } , [ ] ]", "[{},[]]"},
        });
}

// The whole input must be a single strict JSON value. That excludes trailing commas, text after
// the value, comments, a byte order mark, and input that is empty or only whitespace. 1e400
// follows the grammar but exceeds the range of a double, so numbers are checked although their
// text is copied.
TEST(JsonMinifier, RefusesWhatIsNotOneJsonText) {
    std::string deep128(128, '[');
    deep128 += std::string(128, ']');
    for (const std::string& body :
         std::vector<std::string>{"[1,2,]", "{\"a\":1} x", "\xEF\xBB\xBF{}", deep128, "", "   ", "{\"a\" 1}",
                                  "[\"\xff\"]", "// c\n1", "1e400", "{1:2}", "[tru]", "\"a", "[1 2]"}) {
        // These rows have no names, so the body itself identifies a failure.
        SCOPED_TRACE(body);
        const auto out = transform::transformer::JSON.transform(body);
        ASSERT_FALSE(out.has_value());
        // Invalid UTF-8 gets the same message as a syntax error here; JavaScript, CSS and HTML
        // have a message of their own for it.
        EXPECT_EQ(out.error().message(), "parse JSON");
    }
}

}  // namespace
