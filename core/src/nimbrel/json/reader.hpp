// The strict pull reader under every record: scans one JSON text token by
// token, without building a tree, and places each failure at the byte where
// it was found. Record and enumeration reading (schema.hpp) drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/failure.hpp"

namespace nimbrel::json {

// A number as scanned: unsigned, negative, or with fraction/exponent (or too
// large for 64 bits).
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string describe() const;
};

// The failure of a read whose decoded elements would cost more memory than
// its input allows (see Reader::charge).
inline constexpr const char* kOverBudget = "input decodes to more memory than allowed";

class Reader {
public:
    static constexpr int kEof = -1;
    static constexpr int kDepthLimit = 128;  // the 128th level of nesting fails
    // What one read may spend on the elements it appends: a multiple of the
    // input's size, plus a floor so that small records are never refused.
    static constexpr std::size_t kBudgetFactor = 4;
    static constexpr std::size_t kBudgetFloor = 64 << 10;

    explicit Reader(std::string_view input)
        : p_(input.data()), n_(input.size()), budget_(input.size() * kBudgetFactor + kBudgetFloor) {}

    // Skips blanks and returns the next byte (not consumed), or kEof.
    int peek_ws() {
        while (i_ < n_) {
            char c = p_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                return static_cast<unsigned char>(c);
            }
        }
        return kEof;
    }
    int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : kEof; }
    void eat() { ++i_; }
    std::size_t index() const { return i_; }
    std::string_view input() const { return {p_, n_}; }

    // A failure placed at the current byte, or just after the byte peeked at.
    [[noreturn]] void fail_here(std::string message) const;
    [[noreturn]] void fail_peek(std::string message) const;
    // Places an unplaced failure at the current byte.
    void place(Failure& f) const {
        if (!f.placed()) f.offset = i_;
    }

    // One more level of arrays/objects; fails at the 128th.
    void enter() {
        if (--depth_ == 0) fail_peek("recursion limit exceeded");
    }
    void leave() { ++depth_; }

    // Accounts for `bytes` of memory the decoded value takes beyond what its
    // text takes (an element appended to a list, a value put in a box);
    // fails with kOverBudget once the read's budget is spent. A list of
    // empty elements costs far more decoded than on the wire, so without
    // this a frame within its size cap could still exhaust memory.
    void charge(std::size_t bytes) {
        if (bytes > budget_) fail_here(kOverBudget);
        budget_ -= bytes;
    }

    // Array walking: true when an element follows (the reader stands on it).
    bool next_element(bool& first);
    // The closing bracket of an array being read; fails on more elements.
    void end_seq();
    // What end_seq consumes, without failing: used while a failure unwinds.
    void end_seq_quiet();

    // Object walking: false at the closing brace; else the key (unescaped).
    bool next_key(bool& first, std::string_view& key);
    void parse_colon();
    void end_map();
    void end_map_quiet();

    // After the opening quotation mark: the string's text, unescaped, valid UTF-8.
    std::string_view parse_string();
    // After the first letter of null/true/false.
    void parse_ident(std::string_view rest);
    // The reader stands on '-' or a digit.
    Number parse_number();
    // Fails with "invalid type: <what stands here>, expected <expected>".
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    // Skips one well-formed value of any kind.
    void skip_value();

    // Typed scalar reads (each places its failures where it stands after them).
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    bool read_bool();
    std::string_view read_string();
    void read_unit();
    // "null" here (consumed)? Otherwise nothing is consumed.
    bool read_null();

    // Fast paths for byte arrays in the compact form every writer makes
    // ("[12,0,255]": no blanks, no leading zeros). The reader stands on the
    // opening bracket. On success the array is consumed; on anything else
    // nothing is consumed and the caller takes the general path, which
    // reports the same errors it always has.
    bool try_byte_array(std::uint8_t* out, std::size_t count);
    bool try_byte_list(std::vector<std::uint8_t>& out);

    // Fails unless only blanks remain.
    void end();

    // Line and column (1-based line, bytes since the line began) of an offset.
    static void position_of(std::string_view input, std::size_t offset, std::size_t& line, std::size_t& column);

private:
    void skip_string();
    void scan_string(bool keep);
    std::uint32_t hex4();
    void skip_number();

    const char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    int depth_ = kDepthLimit;
    std::size_t budget_;
    std::string scratch_;
};

}  // namespace nimbrel::json
