// Escapes and byte arrays of the compact writer.
#include "nimbrel/json/writer.hpp"

#include <cstring>

#include "nimbrel/json/plain_bytes.hpp"

namespace nimbrel::json {

namespace {

struct ByteText {
    char text[4];
    std::uint8_t len;
};

constexpr auto kByteText = [] {
    std::array<ByteText, 256> t{};
    for (int v = 0; v < 256; ++v) {
        auto& e = t[static_cast<std::size_t>(v)];
        if (v >= 100) {
            e.text[0] = static_cast<char>('0' + v / 100);
            e.text[1] = static_cast<char>('0' + v / 10 % 10);
            e.text[2] = static_cast<char>('0' + v % 10);
            e.len = 3;
        } else if (v >= 10) {
            e.text[0] = static_cast<char>('0' + v / 10);
            e.text[1] = static_cast<char>('0' + v % 10);
            e.len = 2;
        } else {
            e.text[0] = static_cast<char>('0' + v);
            e.len = 1;
        }
        e.text[e.len] = ',';
    }
    return t;
}();

// 0: copied as it is; otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// True when none of the eight bytes at p needs an escape (the test may only
// err towards "needs one"; the byte loop then decides).
inline bool plain8(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * 0x22);
    const std::uint64_t backslash = w ^ (kOnes * 0x5C);
    const std::uint64_t hits = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    return (hits & kHigh) == 0;
}

}  // namespace

void Writer::byte(std::uint8_t b) {
    const auto& e = kByteText[b];
    out.append(e.text, e.len);
}

void Writer::bytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        out.append("[]", 2);
        return;
    }
    std::size_t at = out.size();
    out.resize(at + 1 + size * 4 + 1);
    char* p = out.data() + at;
    *p++ = '[';
    for (std::size_t k = 0; k < size; ++k) {
        const auto& e = kByteText[data[k]];
        // Each entry carries its trailing comma; the last one is overwritten.
        std::memcpy(p, e.text, 4);
        p += e.len + 1;
    }
    p[-1] = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

namespace {

// True when no byte of s needs an escape.
bool escape_free(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        p += detail::plain_run<false>(p, static_cast<std::size_t>(end - p));
        if (p == end) return true;
        if (end - p >= 8 && plain8(p)) {
            p += 8;
            continue;
        }
        if (kEscape[static_cast<unsigned char>(*p)] != 0) return false;
        ++p;
    }
    return true;
}

}  // namespace

void Writer::string(std::string_view s) {
    if (lent != nullptr && s.size() >= kLendFrom && escape_free(s)) {
        out.push_back('"');
        lent->push_back({out.size(), s});
        out.push_back('"');
        return;
    }
    // Room for what usually follows too, so a long string (a blob's base64)
    // is not copied again by the next few appends.
    if (out.capacity() - out.size() < s.size() + 2) out.reserve(out.size() + s.size() + s.size() / 64 + 1024);
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        p += detail::plain_run<false>(p, static_cast<std::size_t>(end - p));
        if (p == end) break;
        if (end - p >= 8 && plain8(p)) {
            p += 8;
            continue;
        }
        char e = kEscape[static_cast<unsigned char>(*p)];
        if (e == 0) {
            ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (e == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            auto c = static_cast<unsigned char>(*p);
            char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            out.append(buf, 2);
        }
        ++p;
        run = p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

}  // namespace nimbrel::json
