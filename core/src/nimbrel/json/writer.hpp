// The compact writer: appends tokens to one growing string. The bytes it makes
// are the canonical form that is hashed and signed, so it has one way of
// writing every value: no blanks, plain decimal integers, and only '"', '\\'
// and U+0000..U+001F escaped (lowercase \u00xx where no short escape exists).
// A lending write (Writer::lent) leaves long strings that need no escape
// where they are and notes where their text belongs, so that a large value
// (a blob's base64 text) goes to a stream without being copied first.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::json {

// A string value's text that belongs at offset `at` of the written text
// (between its quotation marks), left in the caller's memory.
struct Lent {
    std::size_t at;
    std::string_view text;
};

class Writer {
public:
    std::string out;
    // When set, string() lends every value of at least kLendFrom bytes that
    // needs no escape instead of copying it; the bytes are the same.
    std::vector<Lent>* lent = nullptr;
    static constexpr std::size_t kLendFrom = 64 << 10;

    void raw(std::string_view s) { out.append(s); }
    void put(char c) { out.push_back(c); }
    void null() { out.append("null", 4); }
    void boolean(bool b) { b ? out.append("true", 4) : out.append("false", 5); }
    void unsigned_int(std::uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    void signed_int(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    // One byte as a decimal array element (0..255), from a table.
    void byte(std::uint8_t b);
    // "[b0,b1,...]"
    void bytes(const std::uint8_t* data, std::size_t size);
    // A JSON string with the canonical escapes. The text must be valid UTF-8
    // (every reader checks what enters); it is copied through unchanged.
    void string(std::string_view s);
    // "\"name\":" for a key known to need no escapes.
    void key(std::string_view name) {
        out.push_back('"');
        out.append(name);
        out.append("\":", 2);
    }
};

}  // namespace nimbrel::json
