#pragma once
// The toolkit the metrics document is written with, and the only code that writes its lines:
// the family accumulator, which lets the renderer add samples in whatever order its loops
// produce them while every family still comes out once, sorted by name, with its HELP and TYPE
// lines ahead of its samples; the families and blocks written where they stand; the label
// functions; and the pre-formed summary and histogram blocks.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics.h"

namespace prometheus {

// The accumulator takes counters and gauges; summaries and histograms are pre-formed blocks.
enum class Type : std::uint8_t { counter, gauge, summary, histogram };

// One sample value in the textual form of its kind.
class Value {
public:
    static Value unsigned_integer(std::uint64_t value) { return Value(Form::unsigned_integer, value, 0, 0); }
    static Value signed_integer(std::int64_t value) { return Value(Form::signed_integer, 0, value, 0); }
    // Shortest round-trip decimal, never an exponent; a whole value without a point.
    static Value floating(double value) { return Value(Form::floating, 0, 0, value); }
    // The shortest round-trip text, in exponent form where that is shorter (1e-05); the
    // cache's hit ratio is written so.
    static Value shortest(double value) { return Value(Form::shortest, 0, 0, value); }
    // Exactly six decimals: the sums of summaries and histograms.
    static Value fixed6(double value) { return Value(Form::fixed6, 0, 0, value); }
    static Value flag(bool value) { return unsigned_integer(value ? 1 : 0); }
    static Value one() { return unsigned_integer(1); }

    void append_to(std::string& out) const;

private:
    enum class Form : std::uint8_t { unsigned_integer, signed_integer, floating, shortest, fixed6 };
    Value(Form form, std::uint64_t u, std::int64_t i, double d) : form_(form), u_(u), i_(i), d_(d) {}
    Form form_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
};

// The families of one rendering, ordered by the bytes of their names. Local to one rendering.
class Families {
public:
    // Appends one sample line to the family `name`, created with `type` and `help` when it does
    // not exist yet (the first call for a name fixes both). `labels` is a rendered label set,
    // empty for none. `help` must be a text of the program that outlives the accumulator.
    void add(std::string_view name, Type type, std::string_view help, std::string_view labels, Value value);

    // Writes every family in name order: HELP line, TYPE line, its samples in the order added.
    void write(std::string& out) &&;

    bool empty() const { return families_.empty(); }

private:
    struct Family {
        Type type;
        std::string_view help;
        std::string samples;
    };
    std::map<std::string, Family, std::less<>> families_;
};

// The "# HELP" and "# TYPE" lines of the family `name`.
void append_header(std::string& out, std::string_view name, Type type, std::string_view help);

// One sample line: the name, the rendered label set in braces unless it is empty, a space and
// the value.
void append_sample(std::string& out, std::string_view name, std::string_view labels, Value value);

// A family of one sample without labels, written where it stands rather than sorted with the
// accumulator's families.
void append_family(std::string& out, std::string_view name, Type type, std::string_view help, Value value);

// A summary block written where it stands: its header, the _count line, then the _sum line with
// `micros` written as seconds with six decimals.
void append_summary(std::string& out, std::string_view name, std::string_view help, std::uint64_t count,
                    std::uint64_t micros);

// A copy of `text` with every backslash doubled, every line feed written as backslash n and
// every double quote preceded by a backslash, in that order. Nothing else changes.
std::string escaped(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// A rendered label set: key="escaped value" items joined by commas, no braces.
std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// Appends one more label to a rendered label set; the value is escaped.
void extend(std::string& labels, std::string_view key, std::string_view value);
// The same for values that are fixed texts of the program: appended as they stand.
void extend_fixed(std::string& labels, std::string_view key, std::string_view value);

// The five status class texts, "1xx" to "5xx".
inline constexpr std::string_view kStatusClasses[5] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Appends one series of a lifetime histogram over the vhost duration bounds: the _sum line,
// one _bucket line per bound and the +Inf bucket, then the _count line. The count is read first;
// each bucket is raised to the one before it and lowered to the count, so the written buckets
// never decrease and never exceed the count although the counters move while they are read.
void append_histogram_series(std::string& out, std::string_view name, std::string_view labels,
                             const metrics::VhostMetrics& record);

}  // namespace prometheus
