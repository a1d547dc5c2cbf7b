/*
 * Builds the metrics text by appending to a string the caller owns. Headers, samples and
 * pre-formed blocks go straight into that string, while the accumulator keeps the samples of a
 * family as finished text until `write` puts them under their header. Label sets travel as
 * rendered text without braces: `extend` and `extend_fixed` grow them, `append_line` and
 * `append_bucket` set the braces. A caller that writes samples directly must write the header
 * first and keep the samples of one family together, since nothing here checks the order.
 */
#include "prometheus/families.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "base/number_text.h"

namespace prometheus {

void Value::append_to(std::string& out) const {
    switch (form_) {
        case Form::unsigned_integer: base::append_decimal(out, u_); return;
        case Form::signed_integer: base::append_decimal(out, i_); return;
        case Form::floating: base::append_float(out, d_); return;
        case Form::fixed6: base::append_fixed6(out, d_); return;
        case Form::shortest: {
            // The shortest text of a double needs at most 24 characters, as in
            // -2.2250738585072014e-308, so the buffer cannot run out and the error code of the
            // result is not consulted.
            std::array<char, 32> buffer;
            const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d_);
            out.append(buffer.data(), result.ptr);
            return;
        }
    }
}

namespace {

std::string_view type_text(Type type) {
    switch (type) {
        case Type::counter: return "counter";
        case Type::gauge: return "gauge";
        case Type::summary: return "summary";
        case Type::histogram: return "histogram";
    }
    // Reached only by a value outside the enumeration.
    return "untyped";
}

void append_line(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels,
                 Value value) {
    out += name;
    out += suffix;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    value.append_to(out);
    out += '\n';
}

void append_bucket(std::string& out, std::string_view name, std::string_view labels, std::string_view le,
                   std::uint64_t value) {
    out += name;
    out += "_bucket{";
    // The bound is the last label, so a comma is due only when others precede it: `vhost="a"` with
    // the bound 0.005 gives {vhost="a",le="0.005"}.
    if (!labels.empty()) {
        out += labels;
        out += ',';
    }
    out += "le=\"";
    out += le;
    out += "\"} ";
    base::append_decimal(out, value);
    out += '\n';
}

}  // namespace

void append_header(std::string& out, std::string_view name, Type type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    // The help goes out unescaped, so it must hold no line feed, which would end the comment line
    // early.
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type_text(type);
    out += '\n';
}

void append_sample(std::string& out, std::string_view name, std::string_view labels, Value value) {
    append_line(out, name, "", labels, value);
}

void append_family(std::string& out, std::string_view name, Type type, std::string_view help, Value value) {
    append_header(out, name, type, help);
    append_sample(out, name, "", value);
}

void append_summary(std::string& out, std::string_view name, std::string_view help, std::uint64_t count,
                    std::uint64_t micros) {
    append_header(out, name, Type::summary, help);
    append_line(out, name, "_count", "", Value::unsigned_integer(count));
    append_line(out, name, "_sum", "", Value::fixed6(static_cast<double>(micros) / 1e6));
}

void Families::add(std::string_view name, Type type, std::string_view help, std::string_view labels, Value value) {
    // The map compares names as views, so a string is built only for the first sample of a family.
    auto found = families_.find(name);
    if (found == families_.end()) found = families_.emplace(std::string(name), Family{type, help, {}}).first;
    append_sample(found->second.samples, name, labels, value);
}

void Families::write(std::string& out) && {
    for (auto& [name, family] : families_) {
        append_header(out, name, family.type, family.help);
        out += family.samples;
    }
    families_.clear();
}

void append_escaped(std::string& out, std::string_view text) {
    // One pass over the source text, so a backslash added here is never escaped again: a"b becomes
    // a\"b.
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            default: out += c;
        }
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) extend(out, key, value);
    return out;
}

void extend(std::string& labels, std::string_view key, std::string_view value) {
    if (!labels.empty()) labels += ',';
    labels += key;
    labels += "=\"";
    append_escaped(labels, value);
    labels += '"';
}

void extend_fixed(std::string& labels, std::string_view key, std::string_view value) {
    if (!labels.empty()) labels += ',';
    labels += key;
    labels += "=\"";
    labels += value;
    labels += '"';
}

void append_histogram_series(std::string& out, std::string_view name, std::string_view labels,
                             const metrics::VhostMetrics& record) {
    constexpr auto relaxed = std::memory_order_relaxed;
    constexpr std::size_t bounds = metrics::kDurationBoundsMicros.size();
    // The cell after the last bound holds the total. The buckets are written without being summed,
    // so the record must already keep them cumulative.
    const std::uint64_t count = record.buckets[bounds].load(relaxed);
    append_line(out, name, "_sum", labels,
                Value::fixed6(static_cast<double>(record.duration_micros.load(relaxed)) / 1e6));
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < bounds; ++i) {
        std::uint64_t value = record.buckets[i].load(relaxed);
        // With a count of 7, cells read as 5, 4 and 9 are written as 5, 5 and 7.
        if (i > 0) value = std::max(value, previous);
        value = std::min(value, count);
        previous = value;
        append_bucket(out, name, labels, base::float_text(static_cast<double>(metrics::kDurationBoundsMicros[i]) / 1e6),
                      value);
    }
    append_bucket(out, name, labels, "+Inf", count);
    append_line(out, name, "_count", labels, Value::unsigned_integer(count));
}

}  // namespace prometheus
