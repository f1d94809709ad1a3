// Message templates of read failures and the descriptions of found values.
#include "nimbrel/json/failure.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace nimbrel::json {

// Builds the text of read failures: one group of functions fills fixed sentence templates, another
// turns a found value into the phrase those templates quote. A caller describes the value first,
// say with found_unsigned, passes that phrase to invalid_type or invalid_value, and hands the
// finished message to fail. That throws a Failure without an offset, so code further up has to
// place it. Floats and strings take the most work, in plain_decimal and debug_quoted.
void fail(std::string message) { throw Failure{std::move(message), Failure::kUnplaced}; }

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string m = "invalid type: ";
    m.append(found).append(", expected ").append(expected);
    return m;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string m = "invalid value: ";
    m.append(found).append(", expected ").append(expected);
    return m;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string m = "invalid length ";
    m.append(std::to_string(length)).append(", expected ").append(expected);
    return m;
}

std::string missing_field(std::string_view name) {
    std::string m = "missing field `";
    m.append(name).append("`");
    return m;
}

std::string duplicate_field(std::string_view name) {
    std::string m = "duplicate field `";
    m.append(name).append("`");
    return m;
}

// The name goes between the backticks as it arrives, with no escaping, and one_of supplies the
// wording that fits the number of variants.
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    std::string m = "unknown variant `";
    m.append(name).append("`, expected ").append(one_of(names, count));
    return m;
}

// Only a count of exactly 1 takes the singular, so 0 gives "0 elements".
std::string with_elements(std::string_view expected, std::size_t count) {
    std::string m(expected);
    m.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
    return m;
}

std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string found_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

namespace {

// The shortest digits that read back as the same double, laid out without an
// exponent ("100000", "0.0001"), as the messages have always shown them.
std::string plain_decimal(double v) {
    // The layout below needs finite input: to_chars writes infinities and NaN without an exponent,
    // and find('e') would have nothing to locate.
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    // Worked through: 1234.5 is written as 1.2345e+03, giving digits 12345 and exp 3, hence point
    // 4 and "1234.5". For 0.0001, written as 1e-04, point is -3, so three zeros go between "0."
    // and the digit.
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    // value = 0.d1d2d3... * 10^(exp+1)
    int point = exp + 1;  // digits before the decimal point
    // Zero has no significant digit to place; a sign already in out is kept, so negative zero
    // becomes "-0".
    if (digits == "0") return out + "0";
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        // The digits end before the decimal point does: 100000 has the single digit 1 and point 6,
        // so five zeros follow it.
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string found_float(double v) {
    std::string text = plain_decimal(v);
    // A whole number gets ".0", which keeps it distinct from the integer wording: 5.0 shows as
    // `5.0`, not `5`. Infinities and NaN stay bare.
    if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
    return "floating point `" + text + "`";
}

std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
            continue;
        }
        // C1 control characters (U+0080..U+009F), encoded C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", d);
                out += buf;
                ++i;
                continue;
            }
        }
        // Other bytes, including the parts of longer UTF-8 sequences, pass through unchanged.
        out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string one_of(const std::string_view* names, std::size_t count) {
    std::string m;
    if (count == 1) {
        m.append("`").append(names[0]).append("`");
    } else if (count == 2) {
        m.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    } else {
        m = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) m += ", ";
            m.append("`").append(names[i]).append("`");
        }
    }
    return m;
}

}  // namespace nimbrel::json
