#include "prometheus/families.h"

#include <algorithm>
#include <atomic>

#include "base/number_text.h"

namespace prometheus {

void Value::append_to(std::string& out) const {
    switch (form_) {
        case Form::unsigned_integer: base::append_decimal(out, u_); return;
        case Form::signed_integer: base::append_decimal(out, i_); return;
        case Form::floating: base::append_float(out, d_); return;
    }
}

void Families::add(std::string_view name, Type type, std::string_view help, std::string_view labels, Value value) {
    auto found = families_.find(name);
    if (found == families_.end()) found = families_.emplace(std::string(name), Family{type, help, {}}).first;
    std::string& samples = found->second.samples;
    samples += name;
    if (!labels.empty()) {
        samples += '{';
        samples += labels;
        samples += '}';
    }
    samples += ' ';
    value.append_to(samples);
    samples += '\n';
}

void Families::write(std::string& out) && {
    for (auto& [name, family] : families_) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += family.help;
        out += "\n# TYPE ";
        out += name;
        out += family.type == Type::gauge ? " gauge\n" : " counter\n";
        out += family.samples;
    }
    families_.clear();
}

void append_escaped(std::string& out, std::string_view text) {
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

namespace {

void append_line(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels) {
    out += name;
    out += suffix;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
}

void append_bucket(std::string& out, std::string_view name, std::string_view labels, std::string_view le,
                   std::uint64_t value) {
    out += name;
    out += "_bucket{";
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

void append_histogram_series(std::string& out, std::string_view name, std::string_view labels,
                             const metrics::VhostMetrics& record) {
    constexpr auto relaxed = std::memory_order_relaxed;
    constexpr std::size_t bounds = metrics::kDurationBoundsMicros.size();
    const std::uint64_t count = record.buckets[bounds].load(relaxed);
    append_line(out, name, "_sum", labels);
    base::append_fixed6(out, static_cast<double>(record.duration_micros.load(relaxed)) / 1e6);
    out += '\n';
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < bounds; ++i) {
        std::uint64_t value = record.buckets[i].load(relaxed);
        if (i > 0) value = std::max(value, previous);
        value = std::min(value, count);
        previous = value;
        append_bucket(out, name, labels, base::float_text(static_cast<double>(metrics::kDurationBoundsMicros[i]) / 1e6),
                      value);
    }
    append_bucket(out, name, labels, "+Inf", count);
    append_line(out, name, "_count", labels);
    base::append_decimal(out, count);
    out += '\n';
}

}  // namespace prometheus
