// The generic reading rules, once, on the sample records: each input read in the three flavours.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/read.h"
#include "json/value.h"
#include "sample_records.h"

namespace {

// One row: a text and what each flavour must answer for it. Rows are filled in member order and
// the members are all string_views, so two swapped expectations still compile and show up only as
// a failed comparison. `plain` serves twice, alone for the plain reads and behind `path` for the
// tracked one. `value` is separate because a parsed value has no positions and can fail on another
// rule than the text does.
struct Case {
    std::string_view input;
    // Path-tracked flavour: "<path>: <plain>" (the plain text alone when the path is empty).
    std::string_view path;
    // Plain flavour: the message and position, or "OK".
    std::string_view plain;
    // Value flavour, reading the text parsed into a value: the message, "OK", or "-" when the
    // text is not JSON.
    std::string_view value;
};

// Columns count bytes from 1. A scalar of the wrong type is reported at its last character: in the
// first row `70000` fills columns 30 to 34, hence 34. A list or map of the wrong type is refused
// before its bracket is consumed, so `"labels":[]` gives 29 with the bracket at 30. An enumeration
// points at the first character, as `{"mode":5}` does with 9. `é` takes two bytes, which puts the
// closing quote of its row at 51. Editing an input shifts the columns behind the edit.
const Case kCases[] = {
    // Integers: width, sign, fraction, exponent, quotes, null; -0 and 2^64 are floating point.
    {R"({"items":[{"id":"a","weight":70000}]})", R"(items[0].weight)",
     R"(invalid value: integer `70000`, expected u16 at line 1 column 34)",
     R"(invalid value: integer `70000`, expected u16)"},
    {R"({"items":[{"id":"a","weight":-1}]})", R"(items[0].weight)",
     R"(invalid value: integer `-1`, expected u16 at line 1 column 31)",
     R"(invalid value: integer `-1`, expected u16)"},
    {R"({"items":[{"id":"a","weight":1.5}]})", R"(items[0].weight)",
     R"(invalid type: floating point `1.5`, expected u16 at line 1 column 32)",
     R"(invalid type: floating point `1.5`, expected u16)"},
    {R"({"items":[{"id":"a","weight":"5"}]})", R"(items[0].weight)",
     R"(invalid type: string "5", expected u16 at line 1 column 32)", R"(invalid type: string "5", expected u16)"},
    {R"({"items":[{"id":"a","weight":5.0}]})", R"(items[0].weight)",
     R"(invalid type: floating point `5.0`, expected u16 at line 1 column 32)",
     R"(invalid type: floating point `5.0`, expected u16)"},
    {R"({"items":[{"id":"a","weight":null}]})", R"(items[0].weight)",
     R"(invalid type: null, expected u16 at line 1 column 33)", R"(invalid type: null, expected u16)"},
    {R"({"items":[{"id":"a","weight":true}]})", R"(items[0].weight)",
     R"(invalid type: boolean `true`, expected u16 at line 1 column 33)",
     R"(invalid type: boolean `true`, expected u16)"},
    {R"({"items":[{"id":"a","small":256}]})", R"(items[0].small)",
     R"(invalid value: integer `256`, expected u8 at line 1 column 31)",
     R"(invalid value: integer `256`, expected u8)"},
    {R"({"items":[{"id":"a","limit":4294967296}]})", R"(items[0].limit)",
     R"(invalid value: integer `4294967296`, expected u32 at line 1 column 38)",
     R"(invalid value: integer `4294967296`, expected u32)"},
    {R"({"items":[{"id":"a","big":18446744073709551615}]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[{"id":"a","big":18446744073709551616}]})", R"(items[0].big)",
     R"(invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 46)",
     R"(invalid type: floating point `1.8446744073709552e19`, expected u64)"},
    {R"({"items":[{"id":"a","big":-0}]})", R"(items[0].big)",
     R"(invalid type: floating point `-0.0`, expected u64 at line 1 column 28)",
     R"(invalid type: floating point `-0.0`, expected u64)"},
    {R"({"items":[{"id":"a","big":1e3}]})", R"(items[0].big)",
     R"(invalid type: floating point `1000.0`, expected u64 at line 1 column 29)",
     R"(invalid type: floating point `1000.0`, expected u64)"},
    {R"({"items":[{"id":"a","size":-1}]})", R"(items[0].size)",
     R"(invalid value: integer `-1`, expected usize at line 1 column 29)",
     R"(invalid value: integer `-1`, expected usize)"},
    {R"({"items":[{"id":"a","size":0.5}]})", R"(items[0].size)",
     R"(invalid type: floating point `0.5`, expected usize at line 1 column 30)",
     R"(invalid type: floating point `0.5`, expected usize)"},
    {R"({"items":[{"id":"a","offset":9223372036854775808}]})", R"(items[0].offset)",
     R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48)",
     R"(invalid value: integer `9223372036854775808`, expected i64)"},
    {R"({"items":[{"id":"a","offset":-9223372036854775808}]})", R"()", R"(OK)", R"(OK)"},
    // Booleans, strings, optionals (null is none; absent keeps the default).
    {R"({"items":[{"id":"a","enabled":"yes"}]})", R"(items[0].enabled)",
     R"(invalid type: string "yes", expected a boolean at line 1 column 35)",
     R"(invalid type: string "yes", expected a boolean)"},
    {R"({"items":[{"id":"a","enabled":null}]})", R"(items[0].enabled)",
     R"(invalid type: null, expected a boolean at line 1 column 34)", R"(invalid type: null, expected a boolean)"},
    {R"({"items":[{"id":7}]})", R"(items[0].id)", R"(invalid type: integer `7`, expected a string at line 1 column 17)",
     R"(invalid type: integer `7`, expected a string)"},
    {R"({"items":[{"id":"a","note":null,"timeout":null}]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[{"id":"a","note":5}]})", R"(items[0].note)",
     R"(invalid type: integer `5`, expected a string at line 1 column 28)",
     R"(invalid type: integer `5`, expected a string)"},
    {R"({"items":[{"id":"a","timeout":"x"}]})", R"(items[0].timeout)",
     R"(invalid type: string "x", expected u64 at line 1 column 33)", R"(invalid type: string "x", expected u64)"},
    // Lists and maps; a repeated map key keeps the last value; numeric map keys.
    {R"({"items":[{"id":"a","tags":null}]})", R"(items[0].tags)",
     R"(invalid type: null, expected a sequence at line 1 column 31)", R"(invalid type: null, expected a sequence)"},
    {R"({"items":[{"id":"a","tags":"x"}]})", R"(items[0].tags)",
     R"(invalid type: string "x", expected a sequence at line 1 column 30)",
     R"(invalid type: string "x", expected a sequence)"},
    {R"({"items":[{"id":"a","tags":["x",1]}]})", R"(items[0].tags[1])",
     R"(invalid type: integer `1`, expected a string at line 1 column 33)",
     R"(invalid type: integer `1`, expected a string)"},
    {R"({"items":[{"id":"a","labels":[]}]})", R"(items[0].labels)",
     R"(invalid type: sequence, expected a map at line 1 column 29)", R"(invalid type: sequence, expected a map)"},
    {R"({"items":[{"id":"a","labels":{"a":1}}]})", R"(items[0].labels.a)",
     R"(invalid type: integer `1`, expected a string at line 1 column 35)",
     R"(invalid type: integer `1`, expected a string)"},
    {R"({"items":[{"id":"a","labels":{"x":"1","x":"2"}}]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[{"id":"a","pages":{"404":"x","70000":"y"}}]})", R"(items[0].pages.70000)",
     R"(invalid value: integer `70000`, expected u16 at line 1 column 45)",
     R"(invalid value: integer `70000`, expected u16)"},
    {R"({"items":[{"id":"a","pages":{"-1":"x"}}]})", R"(items[0].pages.-1)",
     R"(invalid value: integer `-1`, expected u16 at line 1 column 32)",
     R"(invalid value: integer `-1`, expected u16)"},
    {R"({"items":[{"id":"a","pages":{"abc":"x"}}]})", R"(items[0].pages.?)",
     R"(invalid value: expected key to be a number in quotes at line 1 column 30)",
     R"(invalid value: expected key to be a number in quotes)"},
    {R"({"items":[{"id":"a","pages":{"4x":"x"}}]})", R"(items[0].pages.4)", R"(expected `"` at line 1 column 32)",
     R"(invalid value: expected key to be a number in quotes)"},
    {R"({"items":[{"id":"a","pages":{"404 ":"x"}}]})", R"(items[0].pages.404)", R"(expected `"` at line 1 column 34)",
     R"(invalid value: expected key to be a number in quotes)"},
    {R"({"items":[{"id":"a","pages":{"0404":"x"}}]})", R"(items[0].pages.?)", R"(invalid number at line 1 column 32)",
     R"(invalid number)"},
    {R"({"items":[{"id":"a","pages":{"4e2":"x"}}]})", R"(items[0].pages.400)",
     R"(invalid type: floating point `400.0`, expected u16 at line 1 column 33)",
     R"(invalid type: floating point `400.0`, expected u16)"},
    {R"({"items":[{"id":"a","pages":{"404":5}}]})", R"(items[0].pages.404)",
     R"(invalid type: integer `5`, expected a string at line 1 column 36)",
     R"(invalid type: integer `5`, expected a string)"},
    // Nested records and custom value types (socket address); <found> for strings.
    {R"({"items":[{"id":"a","inner":null}]})", R"(items[0].inner)",
     R"(invalid type: null, expected struct Inner at line 1 column 32)",
     R"(invalid type: null, expected struct Inner)"},
    {R"({"items":[{"id":"a","inner":[8080,true,1]}]})", R"(items[0].inner)",
     R"(trailing characters at line 1 column 40)", R"(invalid length 3, expected fewer elements in array)"},
    {R"({"items":[{"id":"a","inner":{"port":"x"}}]})", R"(items[0].inner.port)",
     R"(invalid type: string "x", expected u16 at line 1 column 39)", R"(invalid type: string "x", expected u16)"},
    {R"({"items":[{"id":"a","inners":[{"port":1},{"tls":1}]}]})", R"(items[0].inners[1].tls)",
     R"(invalid type: integer `1`, expected a boolean at line 1 column 49)",
     R"(invalid type: integer `1`, expected a boolean)"},
    {R"({"items":[{"id":"a","listen":"[::1]:80"}]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[{"id":"a","listen":"1.2.3.4"}]})", R"(items[0].listen)",
     R"(invalid socket address syntax at line 1 column 38)", R"(invalid socket address syntax)"},
    {R"({"items":[{"id":"a","listen":5}]})", R"(items[0].listen)",
     R"(invalid type: integer `5`, expected socket address at line 1 column 30)",
     R"(invalid type: integer `5`, expected socket address)"},
    {R"({"items":[{"id":"a","weight":"a\"b\n\u0001é\u0301"}]})", R"(items[0].weight)",
     R"(invalid type: string "a\"b\n\u{1}é\u{301}", expected u16 at line 1 column 51)",
     R"(invalid type: string "a\"b\n\u{1}é\u{301}", expected u16)"},
    // Keys: text order decides what fails first (value order in the value flavour); duplicates and aliases; missing keys; escapes in keys.
    {R"({"items":[{"id":"a","zz":1,"weight":"x"}]})", R"(items[0].zz)",
     R"(unknown field `zz`, expected one of `id`, `small`, `weight`, `limit`, `big`, `size`, `offset`, `enabled`, `note`, `timeout`, `tags`, `labels`, `pages`, `color`, `inner`, `inners`, `name`, `title`, `listen` at line 1 column 24)",
     R"(invalid type: string "x", expected u16)"},
    {R"({"items":[{"weight":"x","zz":1}]})", R"(items[0].weight)",
     R"(invalid type: string "x", expected u16 at line 1 column 23)", R"(invalid type: string "x", expected u16)"},
    {R"({"items":[{"id":"a","id":"a"}]})", R"(items[0])", R"(duplicate field `id` at line 1 column 24)", R"(OK)"},
    {R"({"items":[{"id":"a","id":5}]})", R"(items[0])", R"(duplicate field `id` at line 1 column 24)",
     R"(invalid type: integer `5`, expected a string)"},
    {R"({"items":[{"id":"a","title":"t","name":"n"}]})", R"(items[0])", R"(duplicate field `name` at line 1 column 38)",
     R"(duplicate field `name`)"},
    {R"({"items":[{"id":"a","title":"t"}]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[{}]})", R"(items[0])", R"(missing field `id` at line 1 column 12)", R"(missing field `id`)"},
    {R"({"items":[{"weight":1,"note":null}]})", R"(items[0])", R"(missing field `id` at line 1 column 34)",
     R"(missing field `id`)"},
    {R"({"items":[{"id":"a","Id":"t"}]})", R"(items[0].Id)",
     R"(unknown field `Id`, expected one of `id`, `small`, `weight`, `limit`, `big`, `size`, `offset`, `enabled`, `note`, `timeout`, `tags`, `labels`, `pages`, `color`, `inner`, `inners`, `name`, `title`, `listen` at line 1 column 24)",
     R"(unknown field `Id`, expected one of `id`, `small`, `weight`, `limit`, `big`, `size`, `offset`, `enabled`, `note`, `timeout`, `tags`, `labels`, `pages`, `color`, `inner`, `inners`, `name`, `title`, `listen`)"},
    {R"({"items":[{"i\u0064":"a"}]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[{"id":"a","z\u007a":1}]})", R"(items[0].zz)",
     R"(unknown field `zz`, expected one of `id`, `small`, `weight`, `limit`, `big`, `size`, `offset`, `enabled`, `note`, `timeout`, `tags`, `labels`, `pages`, `color`, `inner`, `inners`, `name`, `title`, `listen` at line 1 column 29)",
     R"(unknown field `zz`, expected one of `id`, `small`, `weight`, `limit`, `big`, `size`, `offset`, `enabled`, `note`, `timeout`, `tags`, `labels`, `pages`, `color`, `inner`, `inners`, `name`, `title`, `listen`)"},
    // Array form: the first required field not reached; too many elements.
    {R"({"items":[[]]})", R"(items[0])",
     R"(invalid length 0, expected struct Item with 18 elements at line 1 column 12)",
     R"(invalid length 0, expected struct Item with 18 elements)"},
    {R"({"items":[["a"]]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[["a",2,3]]})", R"()", R"(OK)", R"(OK)"},
    {R"({"items":[["a",1,2,3,4,5,6,true,null,null,[],{},{},"red",{},[],"",null,1]]})", R"(items[0])",
     R"(trailing characters at line 1 column 72)", R"(invalid length 19, expected fewer elements in array)"},
    {R"({"items":[["a",]]})", R"(items[0][1])", R"(trailing comma at line 1 column 16)", R"(-)"},
    {R"({"items":[["a" 1]]})", R"(items[0][1])", R"(expected `,` or `]` at line 1 column 16)", R"(-)"},
    {R"({"pair":[]})", R"(pair)", R"(invalid length 0, expected struct Pair with 2 elements at line 1 column 10)",
     R"(invalid length 0, expected struct Pair with 2 elements)"},
    {R"({"pair":["x"]})", R"(pair)", R"(invalid length 1, expected struct Pair with 2 elements at line 1 column 13)",
     R"(invalid length 1, expected struct Pair with 2 elements)"},
    {R"({"later":[]})", R"(later)", R"(invalid length 1, expected struct Later with 2 elements at line 1 column 11)",
     R"(invalid length 1, expected struct Later with 2 elements)"},
    {R"({"later":[true]})", R"(later)",
     R"(invalid length 1, expected struct Later with 2 elements at line 1 column 15)",
     R"(invalid length 1, expected struct Later with 2 elements)"},
    // Enumerations: names, the one-key object form and what else is met.
    {R"({"mode":"ON"})", R"(mode)", R"(unknown variant `ON`, expected `on` or `off` at line 1 column 12)",
     R"(unknown variant `ON`, expected `on` or `off`)"},
    {R"({"mode":{"on":null}})", R"()", R"(OK)", R"(OK)"},
    {R"({"mode":{"on":1}})", R"(mode.on)", R"(invalid type: integer `1`, expected unit at line 1 column 15)",
     R"(invalid type: integer `1`, expected unit)"},
    {R"({"mode":{"on":null,"off":null}})", R"(mode)", R"(expected value at line 1 column 18)",
     R"(invalid value: map, expected map with a single key)"},
    {R"({"mode":{}})", R"(mode)", R"(expected value at line 1 column 10)",
     R"(invalid value: map, expected map with a single key)"},
    {R"({"mode":null})", R"(mode)", R"(expected value at line 1 column 9)",
     R"(invalid type: null, expected string or map)"},
    {R"({"mode":5})", R"(mode)", R"(expected value at line 1 column 9)",
     R"(invalid type: integer `5`, expected string or map)"},
    {R"({"mode":[]})", R"(mode)", R"(expected value at line 1 column 9)",
     R"(invalid type: sequence, expected string or map)"},
    {R"({"mode":{1:null}})", R"(mode)", R"(key must be a string at line 1 column 10)", R"(-)"},
    {R"({"mode":{"ON":null}})", R"(mode)", R"(unknown variant `ON`, expected `on` or `off` at line 1 column 13)",
     R"(unknown variant `ON`, expected `on` or `off`)"},
    {R"({"mode":{"on" null}})", R"(mode)", R"(expected `:` at line 1 column 15)", R"(-)"},
    {R"({"mode":{"on":nul}})", R"(mode.on)", R"(expected ident at line 1 column 18)", R"(-)"},
    {R"({"items":[{"id":"a","color":"purple"}]})", R"(items[0].color)",
     R"(unknown variant `purple`, expected one of `red`, `green`, `blue_sky` at line 1 column 36)",
     R"(unknown variant `purple`, expected one of `red`, `green`, `blue_sky`)"},
    // Records and lists given something else; the document itself.
    {R"({"items":[5]})", R"(items[0])", R"(invalid type: integer `5`, expected struct Item at line 1 column 11)",
     R"(invalid type: integer `5`, expected struct Item)"},
    {R"({"items":null})", R"(items)", R"(invalid type: null, expected a sequence at line 1 column 13)",
     R"(invalid type: null, expected a sequence)"},
    {R"({"items":{}})", R"(items)", R"(invalid type: map, expected a sequence at line 1 column 9)",
     R"(invalid type: map, expected a sequence)"},
    {R"({"pair":"x"})", R"(pair)", R"(invalid type: string "x", expected struct Pair at line 1 column 11)",
     R"(invalid type: string "x", expected struct Pair)"},
    {R"("5")", R"()", R"(invalid type: string "5", expected struct Doc at line 1 column 3)",
     R"(invalid type: string "5", expected struct Doc)"},
    {R"(null)", R"()", R"(invalid type: null, expected struct Doc at line 1 column 4)",
     R"(invalid type: null, expected struct Doc)"},
    {R"({"items":[]} x)", R"()", R"(trailing characters at line 1 column 14)", R"(-)"},
    // After-read refusals take the position of the enclosing value's end.
    {R"({"range":{"min":5,"max":1}})", R"(range)", R"(min must not exceed max at line 1 column 27)",
     R"(min must not exceed max)"},
    {R"({"range":{"min":5,"max":1} , "mode":"on"})", R"(range)", R"(min must not exceed max at line 1 column 27)",
     R"(min must not exceed max)"},
    {R"({"range":[5,1]})", R"(range)", R"(min must not exceed max at line 1 column 15)", R"(min must not exceed max)"},
    // Syntax inside records and lists: the path ends in the attempted element or "?".
    {R"({"items":[{"id":"a",}]})", R"(items[0].?)", R"(trailing comma at line 1 column 21)", R"(-)"},
    {R"({"items":[{"id":"a"},]})", R"(items[1])", R"(trailing comma at line 1 column 22)", R"(-)"},
    {R"({"items":[{"id":"a"})", R"(items[1])", R"(EOF while parsing a list at line 1 column 20)", R"(-)"},
    {R"({"items" 1})", R"(items)", R"(expected `:` at line 1 column 10)", R"(-)"},
    {R"({"items":[{"id" "a"}]})", R"(items[0].id)", R"(expected `:` at line 1 column 17)", R"(-)"},
    {R"({"items":[{"id":"a" "x":1}]})", R"(items[0].?)", R"(expected `,` or `}` at line 1 column 21)", R"(-)"},
    {R"({"items":[{"id":"a",5:1}]})", R"(items[0].?)", R"(key must be a string at line 1 column 21)", R"(-)"},
    {R"({"items":[{"id":"a\q"}]})", R"(items[0].id)", R"(invalid escape at line 1 column 20)", R"(-)"},
    {R"({"items":[{"i\q":"a"}]})", R"(items[0].?)", R"(invalid escape at line 1 column 15)", R"(-)"},
    {R"()", R"()", R"(EOF while parsing a value at line 1 column 0)", R"(-)"},
};

std::string tracked_text(const Case& c) {
    // A successful row has no path to put in front, and neither has an error about the document
    // itself, such as the input `null`. Without the test for an empty path that row would expect a
    // text starting with `: `.
    if (c.plain == "OK" || c.path.empty()) return std::string(c.plain);
    return std::string(c.path) + ": " + std::string(c.plain);
}

// Runs each row through four reads of the same record type: tracked, plain, plain with byte input,
// and from a parsed value. The first three must agree on message and position, so a rule changed
// for one of them alone fails here. The value read has its own expectation because it sees a
// finished tree: a repeated `id` is a duplicate in the text at column 24, while the tree holds one
// `id` and reads as OK.
TEST(ReadRules, EveryFlavourReportsTheSameFirstError) {
    for (const Case& c : kCases) {
        // Adds the input to failure messages raised in this iteration. Rows have no names and
        // several expect the same text, so the input is what tells them apart.
        SCOPED_TRACE(std::string(c.input));
        // The path names the place being attempted, which need not hold a value: in
        // `{"items":[{"id":"a"},]}` the comma calls for a second element, so the path is
        // `items[1]`. Where no key could be read the last segment is `?`, as in `items[0].?` after
        // a trailing comma in an object. Missing and duplicate fields belong to the record, so
        // their path stops at `items[0]`.
        auto tracked = json::parse_tracked<sample::Doc>(c.input);
        EXPECT_EQ(tracked ? "OK" : tracked.error().text(), tracked_text(c));
        if (!tracked) {
            // Numeric map keys show up in the path as the number read, not as written: key `4e2`
            // gives `items[0].pages.400` and `4x` gives `items[0].pages.4`. For `abc`, where no
            // number begins, and for `0404`, which is not a valid number, the segment is `?`.
            EXPECT_EQ(tracked.error().path_text(), c.path);
        }

        // The plain read stops at the first error in text order. With `"zz":1,"weight":"x"` it
        // refuses `zz` at column 24, the closing quote of that key, and does not get to `weight`.
        // With the two members swapped, `weight` fails first.
        auto plain = json::parse<sample::Doc>(c.input);
        // A duplicate is reported at the end of the second key, before its value is read, so
        // `"id":"a","id":5` gives the duplicate and not the wrong type of `5`. A missing field can
        // be known only once the object closes, so `{"items":[{}]}` reports column 12, the closing
        // brace.
        EXPECT_EQ(plain ? "OK" : plain.error().text(), c.plain);
        if (!plain) {
            // Without tracking the path is unset, which is not the same as an empty path, so code
            // using it has to test for it first.
            EXPECT_FALSE(plain.error().path);
        }

        // Byte input is held to the same messages and columns as the default mode. The inputs here
        // hold no broken UTF-8, so this checks agreement on ordinary text, not the treatment of
        // bad bytes.
        auto bytes = json::parse<sample::Doc>(c.input, json::Input::bytes);
        EXPECT_EQ(bytes ? "OK" : bytes.error().text(), c.plain);

        // The tree is built without knowing the record type, so this step fails on syntax alone.
        // `{"mode":5}` passes here, and the refusal comes later from the record read, as `expected
        // string or map`. A repeated key collapses to its last value at this step, which is why
        // `"id":"a","id":5` then fails on the type of `5`.
        auto tree = json::parse_value(c.input);
        // `-` is for syntax errors such as a trailing comma. The rules for numeric map keys are
        // not syntax: `"4x"` is a valid JSON key, so its row expects a message and not `-`.
        if (c.value == "-") {
            EXPECT_FALSE(tree);
            continue;
        }
        // A failed ASSERT leaves the whole test, so the remaining rows are not run; going on would
        // dereference a tree that does not exist. A row that lacks its `-` by mistake ends here,
        // with the parser's own message printed.
        ASSERT_TRUE(tree) << tree.error().text();
        // Members of a tree are met in byte order of their keys, so the wrong type of `weight` is
        // found before the unknown `zz`, wherever they stood in the text. `title` and `name` are
        // different keys to the tree, so both survive and still clash. The message says `name`,
        // whichever of the two comes second.
        auto from_tree = json::from_value<sample::Doc>(*tree);
        // A list in a tree has a known size, so `[8080,true,1]` gives `invalid length 3` where the
        // text read stops at the third element with `trailing characters`. An Item takes 18
        // elements although its messages name 19 keys, because `name` and `title` fill one member.
        // A short array is refused with the index of the first required field it does not reach: 1
        // for `later`, with `[]` as well as `[true]`.
        EXPECT_EQ(from_tree ? "OK" : from_tree.error().text(), c.value);
        if (!from_tree) {
            // A tree keeps no lines or columns, so the position must be unset, not filled with
            // zeros, and the text ends with the message.
            EXPECT_FALSE(from_tree.error().position);
            EXPECT_FALSE(from_tree.error().path);
        }
    }
}

}  // namespace
