// Token scanning of the strict reader: strings (escapes, surrogate pairs,
// UTF-8 checks), numbers, literals, skipping, and the array/object walk.
#include "nimbrel/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "nimbrel/json/plain_bytes.hpp"

namespace nimbrel::json {

// Scans JSON text of n_ bytes at p_, moving the single position i_ through strings, numbers,
// literals and containers. Typed readers such as read_unsigned look at the next byte, hand the
// token to a parse method and turn a mismatch into a message naming the found value. Containers
// are walked by calling next_element or next_key until it returns false, then end_seq or end_map;
// skip_value does this recursively. Strings without escapes are views into the input, others views
// into the shared scratch_. The position doubles as the offset of a failure, so it has to be right
// before each throw.
std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return found_unsigned(u);
        case Kind::Signed: return found_signed(i);
        case Kind::Float: break;
    }
    return found_float(f);
}

void Reader::fail_here(std::string message) const { throw Failure{std::move(message), i_}; }

// The offending byte is only peeked at, so one is added to count it as if consumed; at the end of
// input the offset stays at n_. fail_here is the counterpart for a position that has already
// moved.
void Reader::fail_peek(std::string message) const {
    throw Failure{std::move(message), i_ + 1 < n_ ? i_ + 1 : n_};
}

void Reader::position_of(std::string_view input, std::size_t offset, std::size_t& line, std::size_t& column) {
    line = 1;
    column = 0;
    if (offset > input.size()) offset = input.size();
    for (std::size_t k = 0; k < offset; ++k) {
        if (input[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

// Returns true when the caller should read a value, false with the closing bracket still unread
// for end_seq. The caller sets first to true once and passes the same variable through the whole
// walk, since it decides whether a comma is required.
bool Reader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c != kEof) {
        if (first) {
            // A comma directly after the opening bracket also arrives here and is left unread, so
            // [,1] fails in the value reader, which finds a comma instead of a value.
            first = false;
        } else {
            fail_peek("expected `,` or `]`");
        }
    } else {
        fail_peek("EOF while parsing a list");
    }
    if (c == ']') fail_peek("trailing comma");
    if (c == kEof) fail_peek("EOF while parsing a value");
    return true;
}

// Also covers a caller that stops before the list does: with another element waiting after the
// comma the message is "trailing characters", and only a bracket right after it makes a trailing
// comma.
void Reader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
    }
    if (c == kEof) fail_peek("EOF while parsing a list");
    fail_peek("trailing characters");
}

void Reader::end_seq_quiet() {
    int c = peek_ws();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        peek_ws();
    }
}

// Same protocol as next_element, but on true the key has been read and the colon is left to
// parse_colon. The key may be a view into scratch_, so use or copy it before another string is
// parsed; skipping a string leaves scratch_ alone.
bool Reader::next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c != kEof) {
        if (first) {
            first = false;
        } else {
            fail_peek("expected `,` or `}`");
        }
    } else {
        fail_peek("EOF while parsing an object");
    }
    if (c == '"') {
        eat();
        key = parse_string();
        return true;
    }
    if (c == '}') fail_peek("trailing comma");
    if (c == kEof) fail_peek("EOF while parsing a value");
    fail_peek("key must be a string");
}

void Reader::parse_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return;
    }
    if (c == kEof) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
}

void Reader::end_map() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return;
    }
    if (c == ',') fail_peek("trailing comma");
    if (c == kEof) fail_peek("EOF while parsing an object");
    fail_peek("trailing characters");
}

void Reader::end_map_quiet() {
    if (peek_ws() == '}') eat();
}

namespace {

// 0: plain byte; 1: quotation mark; 2: backslash; 3: control; 4: non-ASCII lead.
constexpr auto kStringClass = [] {
    struct T {
        unsigned char v[256];
    } t{};
    // Byte 0x7F stays in class 0 and is accepted raw, because JSON demands escapes only for
    // control characters below 0x20.
    for (int c = 0; c < 0x20; ++c) t.v[c] = 3;
    t.v[static_cast<unsigned char>('"')] = 1;
    t.v[static_cast<unsigned char>('\\')] = 2;
    for (int c = 0x80; c < 0x100; ++c) t.v[c] = 4;
    return t;
}();

// Eight bytes at a time: true when none of them needs a look of its own (a
// quotation mark, a backslash, a control character or a non-ASCII byte).
// The test may only err towards "needs a look"; the byte loop then decides.
inline bool plain8(const unsigned char* s) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    // XOR turns a matching byte into zero, and (x - 1) & ~x sets the top bit of a zero byte. A
    // borrow can falsely mark the byte above, but only when a real hit lies below it, so the
    // yes-or-no answer stands.
    const std::uint64_t quote = w ^ (kOnes * 0x22);
    const std::uint64_t backslash = w ^ (kOnes * 0x5C);
    const std::uint64_t hits = ((w - kOnes * 0x20) & ~w)          // a byte below 0x20
                               | ((quote - kOnes) & ~quote)          // a quotation mark
                               | ((backslash - kOnes) & ~backslash)  // a backslash
                               | w;                                  // a byte from 0x80 up
    return (hits & kHigh) == 0;
}

// Length of the valid UTF-8 sequence at s (at most n bytes), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
    // The first byte is read unchecked, so n must be at least 1; later bytes go through cont,
    // which also refuses a sequence cut off by the end.
    unsigned char c = s[0];
    auto cont = [&](std::size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Expects a code point that is no surrogate and no higher than U+10FFFF, which the checks in
// scan_string ensure. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::uint32_t Reader::hex4() {
    if (n_ - i_ < 4) {
        i_ = n_;
        fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        char c = p_[i_++];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            fail_here("invalid escape");
        }
        v = (v << 4) | d;
    }
    return v;
}

// Scans a string body up to and including its closing quotation mark. With
// keep, the unescaped text is left in scratch_ (only when it held escapes).
void Reader::scan_string(bool keep) {
    auto* s = reinterpret_cast<const unsigned char*>(p_);
    for (;;) {
        std::size_t start = i_;
        // Three strides over plain bytes: sixteen, then eight, then one at a time. plain_run may
        // stop short, so the byte loop has the final say on where the run ends.
        i_ += detail::plain_run<true>(p_ + i_, n_ - i_);
        while (n_ - i_ >= 8 && plain8(s + i_)) i_ += 8;
        while (i_ < n_ && kStringClass.v[s[i_]] == 0) ++i_;
        if (i_ >= n_) fail_here("EOF while parsing a string");
        unsigned char cls = kStringClass.v[s[i_]];
        if (cls == 4) {
            std::size_t len = utf8_sequence(s + i_, n_ - i_);
            if (len == 0) {
                ++i_;
                fail_here("invalid unicode code point");
            }
            i_ += len;
            if (keep) scratch_.append(p_ + start, i_ - start);
            continue;
        }
        // The run is copied before the stopping byte is consumed, so the quotation mark or
        // backslash stays out of the text.
        if (keep) scratch_.append(p_ + start, i_ - start);
        if (cls == 1) {
            ++i_;
            return;
        }
        if (cls == 3) {
            ++i_;
            fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // backslash
        ++i_;
        if (i_ >= n_) fail_here("EOF while parsing a string");
        char e = p_[i_++];
        switch (e) {
            case '"': if (keep) scratch_.push_back('"'); break;
            case '\\': if (keep) scratch_.push_back('\\'); break;
            case '/': if (keep) scratch_.push_back('/'); break;
            case 'b': if (keep) scratch_.push_back('\b'); break;
            case 'f': if (keep) scratch_.push_back('\f'); break;
            case 'n': if (keep) scratch_.push_back('\n'); break;
            case 'r': if (keep) scratch_.push_back('\r'); break;
            case 't': if (keep) scratch_.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ >= n_) fail_here("EOF while parsing a string");
                    if (p_[i_] != '\\') {
                        ++i_;
                        fail_here("unexpected end of hex escape");
                    }
                    ++i_;
                    if (i_ >= n_) fail_here("EOF while parsing a string");
                    if (p_[i_] != 'u') {
                        ++i_;
                        fail_here("unexpected end of hex escape");
                    }
                    ++i_;
                    std::uint32_t lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
                    cp = (((cp - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000;
                }
                if (keep) append_utf8(scratch_, cp);
                break;
            }
            default: fail_here("invalid escape");
        }
    }
}

// Expects the opening quotation mark already eaten. The result points into the input when there is
// no escape and into scratch_ otherwise, where it lasts until the next string that needs
// unescaping.
std::string_view Reader::parse_string() {
    // Fast path: no escape before the closing quotation mark.
    auto* s = reinterpret_cast<const unsigned char*>(p_);
    std::size_t start = i_;
    std::size_t k = i_;
    for (;;) {
        k += detail::plain_run<true>(p_ + k, n_ - k);
        while (n_ - k >= 8 && plain8(s + k)) k += 8;
        while (k < n_ && kStringClass.v[s[k]] == 0) ++k;
        if (k < n_ && kStringClass.v[s[k]] == 4) {
            std::size_t len = utf8_sequence(s + k, n_ - k);
            if (len == 0) break;  // let the slow path report it
            k += len;
            continue;
        }
        break;
    }
    if (k < n_ && s[k] == '"') {
        i_ = k + 1;
        return {p_ + start, k - start};
    }
    // k was only a probe: i_ still marks the start of the body, so scan_string goes over the text
    // again from there, building the copy or throwing the exact failure.
    scratch_.clear();
    scan_string(true);
    return scratch_;
}

void Reader::skip_string() { scan_string(false); }

// rest is the word without its first letter, which the caller has eaten. Nothing after the word is
// checked here: in nullx the x is left for whichever check comes next.
void Reader::parse_ident(std::string_view rest) {
    for (char c : rest) {
        if (i_ >= n_) fail_here("EOF while parsing a value");
        if (p_[i_++] != c) fail_here("expected ident");
    }
}

Number Reader::parse_number() {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        eat();
    }
    int c = peek();
    if (c == kEof) fail_here("EOF while parsing a value");
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
        eat();
        int d = peek();
        if (d >= '0' && d <= '9') fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
            auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
            if (!overflow) {
                // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 so
                // far, a digit 5 just fits and a digit 6 sets overflow; further digits are then
                // consumed but no longer added.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                } else {
                    significand = significand * 10 + digit;
                }
            }
            ++i_;
        }
    } else {
        eat();
        fail_here("invalid number");
    }
    // A fraction or an exponent makes the number a float whatever its value, so 1.0 and 1e3 do not
    // count as integers.
    bool fractional = false;
    if (peek() == '.') {
        fractional = true;
        eat();
        int d = peek();
        if (d == kEof) fail_here("EOF while parsing a value");
        if (!(d >= '0' && d <= '9')) {
            eat();
            fail_here("invalid number");
        }
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    bool exp_negative = false;
    if (peek() == 'e' || peek() == 'E') {
        fractional = true;
        eat();
        if (peek() == '+' || peek() == '-') {
            exp_negative = peek() == '-';
            eat();
        }
        int d = peek();
        if (d == kEof) fail_here("EOF while parsing a value");
        if (!(d >= '0' && d <= '9')) {
            eat();
            fail_here("invalid number");
        }
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    Number n{};
    if (!fractional && !overflow) {
        if (!negative) {
            n.kind = Number::Kind::Unsigned;
            n.u = significand;
            return n;
        }
        // Minus zero is kept out of the signed kind, because an integer would lose its sign; it
        // falls through to the float conversion and becomes -0.0. Magnitudes above 2^63 fall
        // through as well.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            n.kind = Number::Kind::Signed;
            n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(significand);
            return n;
        }
    }
    n.kind = Number::Kind::Float;
    double value = 0;
    auto res = std::from_chars(p_ + start, p_ + i_, value);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports too large and too small with the same code and leaves value
        // untouched, so the sign of the written exponent picks between them: 1e-400 becomes 0.0,
        // 1e400 fails.
        if (exp_negative) {
            value = negative ? -0.0 : 0.0;
        } else {
            fail_here("number out of range");
        }
    } else if (res.ec != std::errc() || !std::isfinite(value)) {
        fail_here("number out of range");
    }
    n.f = value;
    return n;
}

// Repeats the grammar of parse_number without converting, so the two must change together. Range
// is not judged: 1e400 is skipped here although parse_number rejects it.
void Reader::skip_number() {
    if (peek() == '-') eat();
    int c = peek();
    if (c == kEof) fail_here("EOF while parsing a value");
    if (c == '0') {
        eat();
        int d = peek();
        if (d >= '0' && d <= '9') fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    } else {
        eat();
        fail_here("invalid number");
    }
    if (peek() == '.') {
        eat();
        int d = peek();
        if (d == kEof) fail_here("EOF while parsing a value");
        if (!(d >= '0' && d <= '9')) {
            eat();
            fail_here("invalid number");
        }
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        int d = peek();
        if (d == kEof) fail_here("EOF while parsing a value");
        if (!(d >= '0' && d <= '9')) {
            eat();
            fail_here("invalid number");
        }
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
}

// Ends in a throw on every path; read_bool and others rely on that by having no return after the
// call. Scalars are consumed to be described, so a malformed one raises its own syntax failure
// instead, while arrays and objects are named with their bracket unread.
void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = found_bool(true);
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = found_bool(false);
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            found = parse_number().describe();
            break;
        case '"':
            eat();
            found = found_string(parse_string());
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: fail_peek("expected value");
    }
    fail_here(invalid_type(found, expected));
}

void Reader::skip_value() {
    int c = peek_ws();
    switch (c) {
        case kEof: fail_peek("EOF while parsing a value");
        case 'n': eat(); parse_ident("ull"); return;
        case 't': eat(); parse_ident("rue"); return;
        case 'f': eat(); parse_ident("alse"); return;
        case '"': eat(); skip_string(); return;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            skip_number();
            return;
        case '[': {
            enter();
            eat();
            bool first = true;
            while (next_element(first)) skip_value();
            end_seq();
            leave();
            return;
        }
        case '{': {
            enter();
            eat();
            bool first = true;
            std::string_view key;
            while (next_key(first, key)) {
                parse_colon();
                skip_value();
            }
            end_map();
            leave();
            return;
        }
        default: fail_peek("expected value");
    }
}

// An integer outside the range is an invalid value, any other kind an invalid type. With max 255,
// 300 and -5 are invalid values, while 3.0 and -0 are invalid types, as both arrive as floats.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    int c = peek_ws();
    if (c == kEof) fail_peek("EOF while parsing a value");
    try {
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = parse_number();
            if (n.kind == Number::Kind::Unsigned) {
                if (n.u > max) fail(invalid_value(n.describe(), expected));
                return n.u;
            }
            if (n.kind == Number::Kind::Signed) fail(invalid_value(n.describe(), expected));
            fail(invalid_type(n.describe(), expected));
        }
        fail_invalid_type(expected);
    } catch (Failure& f) {
        // fail() throws without an offset, so the failure goes to place() while the position still
        // stands at this value. Catching by reference and rethrowing with a bare throw passes on
        // the same object, with whatever place() sets in it.
        place(f);
        throw;
    }
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    int c = peek_ws();
    if (c == kEof) fail_peek("EOF while parsing a value");
    try {
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = parse_number();
            if (n.kind == Number::Kind::Unsigned) {
                // Assumes min <= 0 <= max: a negative max would turn huge in this cast, and a
                // number without a minus sign is not compared with min. Comparing as unsigned
                // keeps values above the int64 range from turning negative before the test.
                if (n.u > static_cast<std::uint64_t>(max)) fail(invalid_value(n.describe(), expected));
                return static_cast<std::int64_t>(n.u);
            }
            if (n.kind == Number::Kind::Signed) {
                if (n.i < min || n.i > max) fail(invalid_value(n.describe(), expected));
                return n.i;
            }
            fail(invalid_type(n.describe(), expected));
        }
        fail_invalid_type(expected);
    } catch (Failure& f) {
        place(f);
        throw;
    }
}

bool Reader::read_bool() {
    int c = peek_ws();
    if (c == kEof) fail_peek("EOF while parsing a value");
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    fail_invalid_type("a boolean");
}

std::string_view Reader::read_string() {
    int c = peek_ws();
    if (c == kEof) fail_peek("EOF while parsing a value");
    if (c == '"') {
        eat();
        return parse_string();
    }
    fail_invalid_type("a string");
}

void Reader::read_unit() {
    int c = peek_ws();
    if (c == kEof) fail_peek("EOF while parsing a value");
    if (c == 'n') {
        eat();
        parse_ident("ull");
        return;
    }
    fail_invalid_type("unit");
}

// False leaves the value unread for the next reader, at the end of input as well, where that
// reader can report the failure. An n that does not go on to spell null throws rather than
// returning false.
bool Reader::read_null() {
    if (peek_ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

namespace {

// One byte value of the compact form at p: 1 to 3 digits, no leading zero,
// at most 255. Returns the position after it, or null when the text is not
// of that form (the general path then judges it).
inline const char* compact_byte(const char* p, const char* end, std::uint8_t& out) {
    if (p == end) return nullptr;
    // Characters below '0' wrap to large unsigned numbers, so one comparison with 9 rejects
    // everything that is not a digit.
    unsigned v = static_cast<unsigned char>(*p) - '0';
    if (v > 9) return nullptr;
    ++p;
    if (p != end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
        if (v == 0) return nullptr;
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (p != end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            if (v > 255) return nullptr;
            if (p != end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) return nullptr;
        }
    }
    out = static_cast<std::uint8_t>(v);
    return p;
}

}  // namespace

// Expects the position on the opening bracket and accepts only text without spaces, such as
// [1,2,3] for count 3. On false the position is unchanged but out may already hold some bytes, so
// its content counts only after true.
bool Reader::try_byte_array(std::uint8_t* out, std::size_t count) {
    // The general path enters one level; leave the depth failure to it.
    if (depth_ <= 1 || count == 0) return false;
    const char* p = p_ + i_ + 1;
    const char* end = p_ + n_;
    for (std::size_t k = 0; k < count; ++k) {
        p = compact_byte(p, end, out[k]);
        if (p == nullptr || p == end) return false;
        if (*p++ != (k + 1 == count ? ']' : ',')) return false;
    }
    i_ = static_cast<std::size_t>(p - p_);
    return true;
}

// Takes the same compact form as try_byte_array, but of any length, and appends to what out
// already holds.
bool Reader::try_byte_list(std::vector<std::uint8_t>& out) {
    if (depth_ <= 1) return false;
    const char* p = p_ + i_ + 1;
    const char* end = p_ + n_;
    const std::size_t kept = out.size();
    if (p != end && *p == ']') {
        i_ = static_cast<std::size_t>(p + 1 - p_);
        return true;
    }
    for (;;) {
        std::uint8_t b = 0;
        p = compact_byte(p, end, b);
        if (p == nullptr || p == end || (*p != ',' && *p != ']')) {
            // Drops only the bytes added by this attempt; as i_ has not moved, the caller can read
            // the list again from its bracket.
            out.resize(kept);
            return false;
        }
        out.push_back(b);
        if (*p++ == ']') break;
    }
    i_ = static_cast<std::size_t>(p - p_);
    // Only the elements added by this call are counted, not those out held before, and a refused
    // attempt does not get this far.
    charge(out.size() - kept);
    return true;
}

// Meant for after the outermost value: whitespace may still follow it, but another byte is a
// failure.
void Reader::end() {
    if (peek_ws() != kEof) fail_peek("trailing characters");
}

}  // namespace nimbrel::json
