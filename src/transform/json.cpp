// JSON compaction: the body must be one JSON text, checked by the configuration's JSON lexer
// (UTF-8 in strings, at most 127 nested arrays and objects); then the white space between
// tokens goes. Member order, repeated keys, numbers and strings stay exactly as written.

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "json/lexer.h"
#include "transform/output_buffer.h"
#include "transform/transformer.h"

namespace transform {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads one whole JSON text; false with the lexer's fault otherwise.
bool check_text(json::Lexer& lexer) {
    // Open containers, innermost last ('[' or '{'); the lexer stops nesting at 127.
    std::array<char, json::Lexer::kMaxDepth + 1> open{};
    // Also the index of the next free slot in open; the innermost container sits at depth - 1.
    int depth = 0;
    // Receivers for what the lexer reads; nothing here looks at them again, since only validity
    // counts.
    std::string_view text;
    json::Number number;

    // Reads a member name and its colon and stops before the value. It runs after an opening brace
    // and after a comma, so member values and array elements share the code below.
    auto key = [&]() -> bool {
        if (lexer.skip_blanks() != '"') return lexer.fail_after_next(json::Syntax::key_must_be_a_string);
        lexer.eat();
        if (!lexer.string(text)) return false;
        if (lexer.skip_blanks() != ':') return lexer.fail_after_next(json::Syntax::expected_colon);
        lexer.eat();
        return true;
    };

    // Each pass reads one value or opens one container. For [1,{}] the passes start at [, at 1 and
    // at {; the inner loop takes the comma after 1 and the final bracket.
    for (;;) {
        // A value.
        const int c = lexer.skip_blanks();
        bool opened = false;
        switch (c) {
            case -1: return lexer.fail_after_next(json::Syntax::eof_while_parsing_value);
            case '"':
                lexer.eat();
                if (!lexer.string(text)) return false;
                break;
            case 't':
                // The letter that chose the case is consumed first, so ident checks only the rest
                // of the literal.
                lexer.eat();
                if (!lexer.ident("rue")) return false;
                break;
            case 'f':
                lexer.eat();
                if (!lexer.ident("alse")) return false;
                break;
            case 'n':
                lexer.eat();
                if (!lexer.ident("ull")) return false;
                break;
            case '-':
                lexer.eat();
                // The sign is already consumed, hence false; the digit case passes true with its
                // first digit still unread.
                if (!lexer.number(false, number)) return false;
                break;
            case '[':
            case '{': {
                // Must come before the push: a refusal at the depth limit keeps the index into
                // open within the array.
                if (!lexer.enter()) return false;
                lexer.eat();
                open[static_cast<std::size_t>(depth++)] = static_cast<char>(c);
                const int next = lexer.skip_blanks();
                // An empty container is a complete value, so it is closed at once and opened stays
                // false. Without this branch [] would fail with expected_value.
                if (next == (c == '[' ? ']' : '}')) {
                    lexer.eat();
                    lexer.leave();
                    --depth;
                    break;
                }
                if (c == '{' && !key()) return false;
                opened = true;
                break;
            }
            default:
                if (!is_digit(c)) return lexer.fail_after_next(json::Syntax::expected_value);
                if (!lexer.number(true, number)) return false;
                break;
        }
        // A container with content needs its first value next, not a comma or a closing bracket.
        if (opened) continue;
        // After a value: close containers or go to the next element.
        for (;;) {
            if (depth == 0) {
                if (lexer.skip_blanks() != -1) return lexer.fail_after_next(json::Syntax::trailing_characters);
                return true;
            }
            const char container = open[static_cast<std::size_t>(depth - 1)];
            const int next = lexer.skip_blanks();
            if (next == ',') {
                lexer.eat();
                if (container == '{' && !key()) return false;
                // Leaves only the inner loop, so a value must follow: [1,] then fails with
                // expected_value, while {"a":1,} has already failed in key.
                break;
            }
            if (next == (container == '[' ? ']' : '}')) {
                lexer.eat();
                lexer.leave();
                --depth;
                // The closed container is itself a finished value of its parent, so the same
                // checks run again one level up.
                continue;
            }
            if (next == -1) {
                return lexer.fail_after_next(container == '[' ? json::Syntax::eof_while_parsing_list
                                                              : json::Syntax::eof_while_parsing_object);
            }
            return lexer.fail_after_next(container == '[' ? json::Syntax::expected_list_comma_or_end
                                                          : json::Syntax::expected_object_comma_or_end);
        }
    }
}

}  // namespace

base::Result<std::string> JsonTransformer::transform(std::string_view body) const {
    json::Lexer lexer(body, json::Input::bytes);
    if (!check_text(lexer)) {
        const auto& fault = lexer.fault();
        const auto code = fault ? fault->code : json::Syntax::expected_value;
        const auto where = lexer.position_of(fault ? fault->at : 0);
        return base::fail(base::Error::format("{} at line {} column {}", json::message(code), where.line, where.column)
                              .context("parse JSON"));
    }
    // A valid text: drop white space outside strings.
    const std::size_t n = body.size();
    // The bytes start out unspecified. used never passes i, because no step writes more than it
    // reads, so n bytes are enough.
    std::string out = detail::output_buffer(n);
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < n) {
        const char c = body[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (c != '"') {
            out[used++] = c;
            ++i;
            continue;
        }
        // Strings are copied whole, quotes included, so blanks inside them stay: { "a b": 1 }
        // shrinks from 12 bytes to the 9 of {"a b":1}.
        std::size_t j = i + 1;
        while (j < n) {
            const char d = body[j];
            if (d == '\\') {
                // Steps over the escaped character too, so the quote in \" does not end the
                // string. In a checked text the closing quote still follows, so j stays within n.
                j += 2;
                continue;
            }
            ++j;
            if (d == '"') break;
        }
        std::memcpy(out.data() + used, body.data() + i, j - i);
        used += j - i;
        i = j;
    }
    out.resize(used);
    return out;
}

}  // namespace transform
