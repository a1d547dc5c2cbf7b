#pragma once
// An open write transaction of the store, handed to the body of Store::transaction.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "db/value.h"

namespace db {

namespace internal {
class Connection;
}

class Transaction {
public:
    explicit Transaction(internal::Connection& connection) : connection_(connection) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Runs one statement that returns no rows, with `values` bound to its placeholders in
    // order; answers the number of rows changed. `sql` is fixed program text: input travels
    // only as bound values.
    base::Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> values = {});

    internal::Connection& connection() { return connection_; }

private:
    internal::Connection& connection_;
};

}  // namespace db
