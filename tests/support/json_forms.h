#pragma once
// Kept for the tests that still include it; new tests include "support/json_flavours.h".

#include <string>
#include <vector>

#include "support/json_flavours.h"

namespace json_forms {

using json_flavours::expect_reads;
using json_flavours::expect_round_trip;

// Each flavour's error text; an empty `value` means that the value flavour reads the input,
// "(no value)" that the input is no JSON value.
struct ErrorCase {
    std::string input;
    std::string plain;
    std::string tracked;
    std::string value;
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        json_flavours::check(json_flavours::Case<T>{
            c.input, T{}, c.plain, c.tracked, c.value.empty() ? std::string(json_flavours::kReads) : c.value});
    }
}

}  // namespace json_forms
