#pragma once
// Kept for the tests that still include it; new tests include "support/json_flavours.h".

#include "support/json_flavours.h"

namespace json_forms {

using json_flavours::Case;
using json_flavours::check;
using json_flavours::check_all;
using json_flavours::without_position;

template <class T>
void round_trip(const T& record) {
    json_flavours::expect_round_trip(record);
}

}  // namespace json_forms
