// Compact writing and strict reading of declared records, enumerations and
// their value forms. Entry points:
//     std::string json::write(const T&)            canonical compact bytes
//     T json::read<T>(std::string_view text)        throws nimbrel::Error with the
//                                                   exact message and " at line L column C"
// for every declared record or enumeration T, and for std::vector / std::optional
// of them. See schema.hpp for how a record is declared.
//
// Value forms: bool; std::uint8_t/16/32/64 ("u8".. in errors); std::int32_t/64;
// std::string (UTF-8); std::optional<T> (null); std::vector<T> (array);
// std::array<std::uint8_t, N> (exactly N integers: ids); std::pair<A, B>
// (two-element array). A new leaf form is added by specialising Codec<T>.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/json/failure.hpp"
#include "nimbrel/json/reader.hpp"
#include "nimbrel/json/schema.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/util/box.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::json {

// Declared but not defined, so a type with no specialisation fails to compile instead of being
// written in some default form.
template <class T, class = void>
struct Codec;

// The text naming a record in errors: "struct Post" or "struct variant E::V".
struct RecordName {
    std::string_view enum_name;  // empty for a plain record
    std::string_view name;
    std::string text() const {
        std::string t = enum_name.empty() ? "struct " : "struct variant ";
        if (!enum_name.empty()) t.append(enum_name).append("::");
        t.append(name);
        return t;
    }
};

// ---- scalars

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static void read(Reader& r, bool& v) { v = r.read_bool(); }
};

// Shared form of the unsigned types. Max is the type's own largest value, so the cast drops no
// bits: for u8 the reader is given 255 as the bound. Name is the type's name for its error text.
template <class U, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
    static void write(Writer& w, U v) { w.unsigned_int(v); }
    static void read(Reader& r, U& v) { v = static_cast<U>(r.read_unsigned(Max, Name)); }
};

// Named arrays, because a string literal cannot be a template argument for Name.
inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kI32[] = "i32";
inline constexpr char kI64[] = "i64";

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, 0xff, kU8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, 0xffff, kU16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xffffffff, kU32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, ~std::uint64_t{0}, kU64> {};

template <>
struct Codec<std::int32_t> {
    static void write(Writer& w, std::int32_t v) { w.signed_int(v); }
    static void read(Reader& r, std::int32_t& v) {
        v = static_cast<std::int32_t>(r.read_signed(INT32_MIN, INT32_MAX, kI32));
    }
};
template <>
struct Codec<std::int64_t> {
    static void write(Writer& w, std::int64_t v) { w.signed_int(v); }
    static void read(Reader& r, std::int64_t& v) { v = r.read_signed(INT64_MIN, INT64_MAX, kI64); }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static void read(Reader& r, std::string& v) { v.assign(r.read_string()); }
};

// ---- containers

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
    // null gives an empty optional; anything else is read into a fresh value in place. Nested
    // optionals do not round-trip: an inner empty value is written as null and comes back as an
    // outer empty one.
    static void read(Reader& r, std::optional<T>& v) {
        if (r.read_null()) {
            v.reset();
        } else {
            Codec<T>::read(r, v.emplace());
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            w.bytes(v.data(), v.size());
        } else {
            w.put('[');
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) w.put(',');
                Codec<T>::write(w, v[i]);
            }
            w.put(']');
        }
    }
    // Replaces what v held. Errors pass two catches: the inner one handles failures among the
    // elements, the outer one gives a failure its place in the text before an enclosing value sees
    // it. A failure partway leaves the elements read so far in v.
    static void read(Reader& r, std::vector<T>& v) {
        v.clear();
        int c = r.peek_ws();
        if (c == Reader::kEof) r.fail_peek("EOF while parsing a value");
        try {
            if (c != '[') r.fail_invalid_type("a sequence");
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                // The shortcut either takes the whole list or returns false with the reader still
                // at the bracket, which is eaten below for the general loop.
                if (r.try_byte_list(v)) return;
            }
            r.enter();
            r.eat();
            try {
                bool first = true;
                while (r.next_element(first)) {
                    // Charged as the list grows (by doubling), before the
                    // larger buffer is taken, so spare capacity counts too.
                    if (v.size() == v.capacity()) r.charge(std::max<std::size_t>(v.size(), 1) * sizeof(T));
                    Codec<T>::read(r, v.emplace_back());
                }
            } catch (Failure& f) {
                // A failure with no position yet goes through the quiet close first, as the outer
                // catch then places it from where the reader stands. The order of the two steps
                // therefore decides the reported position.
                if (!f.placed()) r.end_seq_quiet();
                throw;
            }
            r.end_seq();
            r.leave();
        } catch (Failure& f) {
            r.place(f);
            throw;
        }
    }
};

// Fixed-size byte strings: ids (32 bytes) and request ids (16).
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static void write(Writer& w, const std::array<std::uint8_t, N>& v) { w.bytes(v.data(), N); }
    static void read(Reader& r, std::array<std::uint8_t, N>& v) {
        int c = r.peek_ws();
        if (c == Reader::kEof) r.fail_peek("EOF while parsing a value");
        try {
            if (c != '[') r.fail_invalid_type(expected());
            if (r.try_byte_array(v.data(), N)) return;
            r.enter();
            r.eat();
            try {
                bool first = true;
                // Counts the elements while reading, so a short list reports how many it had: for
                // N = 32 and 31 numbers, next_element gives false at i = 31 and the failure is
                // invalid_length(31, "an array of length 32").
                for (std::size_t i = 0; i < N; ++i) {
                    if (!r.next_element(first)) fail(invalid_length(i, expected()));
                    v[i] = static_cast<std::uint8_t>(r.read_unsigned(0xff, kU8));
                }
            } catch (Failure& f) {
                if (!f.placed()) r.end_seq_quiet();
                throw;
            }
            r.end_seq();
            r.leave();
        } catch (Failure& f) {
            r.place(f);
            throw;
        }
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static void write(Writer& w, const std::pair<A, B>& v) {
        w.put('[');
        Codec<A>::write(w, v.first);
        w.put(',');
        Codec<B>::write(w, v.second);
        w.put(']');
    }
    // Both elements share one first flag, as next_element uses it to tell an opening element from
    // one that follows a comma. With only one element the second call gives false and the failure
    // reports length 1.
    static void read(Reader& r, std::pair<A, B>& v) {
        int c = r.peek_ws();
        if (c == Reader::kEof) r.fail_peek("EOF while parsing a value");
        try {
            if (c != '[') r.fail_invalid_type("a tuple of size 2");
            r.enter();
            r.eat();
            try {
                bool first = true;
                if (!r.next_element(first)) fail(invalid_length(0, "a tuple of size 2"));
                Codec<A>::read(r, v.first);
                if (!r.next_element(first)) fail(invalid_length(1, "a tuple of size 2"));
                Codec<B>::read(r, v.second);
            } catch (Failure& f) {
                if (!f.placed()) r.end_seq_quiet();
                throw;
            }
            r.end_seq();
            r.leave();
        } catch (Failure& f) {
            r.place(f);
            throw;
        }
    }
};

// ---- records

namespace detail {

template <class F>
constexpr bool settles_missing_key() {
    return F::has_default || is_optional_v<typename F::member_type>;
}

template <class T, class S>
void write_fields(Writer& w, const T& v, const S& s) {
    w.put('{');
    bool first = true;
    for_each_index<S::size>([&](auto I) {
        const auto& f = std::get<I>(s.fields);
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        const M& m = v.*(f.member);
        if constexpr (is_optional_v<M>) {
            // A return here skips one field, not the object. The comma depends on first and not on
            // the index, so leaving out field 0 still gives {"b":1} and no leading comma.
            if (f.omit_when_absent && !m) return;
        }
        if (!first) w.put(',');
        first = false;
        w.key(f.name);
        Codec<M>::write(w, m);
    });
    w.put('}');
}

// Reads the fields of an object in any order. seen has one bit per field, which limits a record to
// 64 fields, and is checked twice: for a repeated key and, at the end, for fields that never came.
template <class T, class S>
void visit_map(Reader& r, T& v, const S& s) {
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    std::size_t expected = 0;  // writers put the keys in declaration order: try the next one first
    while (r.next_key(first, key)) {
        std::size_t idx = S::size;
        // For fields a, b, c, keys in that order each match at the first comparison. Keys c, a
        // make c found by the scan and expected 3, past the end, so a is scanned for as well. An
        // unknown key leaves expected as it was.
        if (expected < S::size && s.names[expected] == key) {
            idx = expected;
        } else {
            for (std::size_t i = 0; i < S::size; ++i) {
                if (s.names[i] == key) {
                    idx = i;
                    break;
                }
            }
        }
        if (idx < S::size) expected = idx + 1;
        // Unknown keys are skipped with their value, so a record with newer fields still reads;
        // they are not checked for repeats.
        if (idx == S::size) {
            r.parse_colon();
            r.skip_value();
            continue;
        }
        if (seen & (std::uint64_t{1} << idx)) fail(duplicate_field(s.names[idx]));
        seen |= std::uint64_t{1} << idx;
        r.parse_colon();
        with_index<S::size>(idx, [&](auto I) {
            const auto& f = std::get<I>(s.fields);
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            Codec<M>::read(r, v.*(f.member));
        });
    }
    // Fills in the fields no key set. A declared default comes before emptiness, so an optional
    // field with a default gets that default; a plain field with neither fails the read.
    for_each_index<S::size>([&](auto I) {
        if (seen & (std::uint64_t{1} << I)) return;
        const auto& f = std::get<I>(s.fields);
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (F::has_default) {
            v.*(f.member) = f.make_default();
        } else if constexpr (is_optional_v<typename F::member_type>) {
            (v.*(f.member)).reset();
        } else {
            fail(missing_field(f.name));
        }
    });
}

// Reads a record given as an array, with values in declaration order. Elements cannot be left out
// in the middle, only at the end, and there only a default helps: an optional field without one
// fails here, though visit_map would leave it empty. For 3 plain fields and one element, the
// failure reports length 1.
template <class T, class S>
void visit_seq(Reader& r, T& v, const S& s, const RecordName& nm) {
    bool first = true;
    bool ended = false;
    for_each_index<S::size>([&](auto I) {
        const auto& f = std::get<I>(s.fields);
        using F = std::remove_cvref_t<decltype(f)>;
        using M = typename F::member_type;
        if (!ended && r.next_element(first)) {
            Codec<M>::read(r, v.*(f.member));
            return;
        }
        ended = true;
        if constexpr (F::has_default) {
            v.*(f.member) = f.make_default();
        } else {
            fail(invalid_length(I, with_elements(nm.text(), S::size)));
        }
    });
}

// Takes either shape of a record: an object by key or an array by position. nm is used only for
// error texts, as a struct variant reads the same as a plain record.
template <class T, class S>
void read_struct(Reader& r, T& v, const S& s, const RecordName& nm) {
    int c = r.peek_ws();
    if (c == Reader::kEof) r.fail_peek("EOF while parsing a value");
    try {
        if (c == '{') {
            r.enter();
            r.eat();
            try {
                visit_map(r, v, s);
            } catch (Failure& f) {
                if (!f.placed()) r.end_map_quiet();
                throw;
            }
            r.end_map();
            r.leave();
        } else if (c == '[') {
            r.enter();
            r.eat();
            try {
                visit_seq(r, v, s, nm);
            } catch (Failure& f) {
                if (!f.placed()) r.end_seq_quiet();
                throw;
            }
            r.end_seq();
            r.leave();
        } else {
            r.fail_invalid_type(nm.text());
        }
    } catch (Failure& f) {
        r.place(f);
        throw;
    }
}

}  // namespace detail

template <Record T>
struct Codec<T> {
    static constexpr const auto& schema = SchemaOf<T>::value;
    static void write(Writer& w, const T& v) { detail::write_fields(w, v, schema); }
    static void read(Reader& r, T& v) { detail::read_struct(r, v, schema, RecordName{{}, schema.name}); }
    // As the fields of a struct variant of an enumeration.
    static void read_variant(Reader& r, T& v, std::string_view enum_name, std::string_view variant) {
        detail::read_struct(r, v, schema, RecordName{enum_name, variant});
    }
};

// ---- enumerations

namespace detail {

// The index of the variant named here; a name this version does not know
// gives the fallback (and sets fell_back) where the enumeration has one.
template <class S>
std::size_t read_variant_name(Reader& r, const S& s, bool& fell_back) {
    int c = r.peek_ws();
    if (c == Reader::kEof) r.fail_peek("EOF while parsing a value");
    try {
        if (c != '"') r.fail_invalid_type("variant identifier");
        r.eat();
        std::string_view name = r.parse_string();
        for (std::size_t i = 0; i < S::size; ++i)
            if (s.names[i] == name) return i;
        // A negative fallback means the enumeration has none, and then an unknown name is an error
        // that is given the known ones.
        if (s.fallback >= 0) {
            fell_back = true;
            return static_cast<std::size_t>(s.fallback);
        }
        fail(unknown_variant(name, s.names.data(), S::size));
    } catch (Failure& f) {
        r.place(f);
        throw;
    }
}

// Externally tagged: "Name" for a unit variant, {"Name":payload} for any.
// ReadPayload(idx) reads the value after the colon; SetUnit(idx) takes a
// unit variant named by a bare string. An unknown name taken by the fallback
// may carry a well-formed value of any shape, which is skipped: a newer
// version's variant with data must not fail the whole record.
template <class S, class ReadPayload, class SetUnit>
void read_enum(Reader& r, const S& s, ReadPayload&& read_payload, SetUnit&& set_unit) {
    int c = r.peek_ws();
    bool fell_back = false;
    if (c == '{') {
        r.enter();
        r.eat();
        std::size_t idx = read_variant_name(r, s, fell_back);
        r.parse_colon();
        // After a fallback the payload belongs to a variant unknown here, so its shape cannot be
        // checked against idx; it is skipped and the fallback is set as a unit.
        if (fell_back) {
            r.skip_value();
            set_unit(idx);
        } else {
            read_payload(idx);
        }
        r.leave();
        // One variant per object: for {"A":1,"B":2} the comma after the first value is met here
        // and fails with "expected value".
        int d = r.peek_ws();
        if (d == '}') {
            r.eat();
            return;
        }
        if (d == Reader::kEof) r.fail_here("EOF while parsing an object");
        r.fail_here("expected value");
    }
    if (c == '"') {
        std::size_t idx = read_variant_name(r, s, fell_back);
        // The bare string form carries no payload, so it fits unit variants alone; "Name" for a
        // newtype or struct variant is a type error. A fallback taken for a bare string goes
        // through the same switch.
        switch (s.kind(idx)) {
            case VariantKind::Unit: set_unit(idx); return;
            case VariantKind::Newtype: fail(invalid_type("unit variant", "newtype variant"));
            case VariantKind::Struct: fail(invalid_type("unit variant", "struct variant"));
        }
    }
    if (c == Reader::kEof) r.fail_peek("EOF while parsing a value");
    r.fail_peek("expected value");
}

}  // namespace detail

template <class E, std::size_t N>
void write_enum(Writer& w, const E& v, const UnitEnumSchema<E, N>& s) {
    w.put('"');
    // Written raw between its own quotes, so a variant name must not need an escape.
    w.raw(s.names[s.index_of(v)]);
    w.put('"');
}

template <class E, class V, class... Vs>
void write_enum(Writer& w, const E& v, const VariantEnumSchema<E, V, Vs...>& s) {
    // Boxed and plain alternatives are written alike, since unbox gives the held value in both
    // cases. The kind is chosen at compile time: a unit is a bare string, a newtype writes what
    // d.get picks from it and a struct variant writes its fields.
    std::visit(
        [&](const auto& held) {
            using Alt = util::unboxed_t<std::remove_cvref_t<decltype(held)>>;
            const Alt& alt = util::unbox(held);
            constexpr std::size_t I = variant_index_of<Alt, Vs...>();
            static_assert(I < sizeof...(Vs), "every alternative needs a variant descriptor");
            const auto& d = std::get<I>(s.variants);
            using D = std::remove_cvref_t<decltype(d)>;
            if constexpr (D::kind == VariantKind::Unit) {
                w.put('"');
                w.raw(d.name);
                w.put('"');
            } else {
                w.put('{');
                w.key(d.name);
                if constexpr (D::kind == VariantKind::Newtype) {
                    Codec<typename D::carried>::write(w, d.get(alt));
                } else {
                    Codec<Alt>::write(w, alt);
                }
                w.put('}');
            }
        },
        v.*(s.member));
}

template <class E, std::size_t N>
void read_enum(Reader& r, E& v, const UnitEnumSchema<E, N>& s) {
    detail::read_enum(
        r, s,
        [&](std::size_t idx) {
            r.read_unit();
            v = s.values[idx];
        },
        [&](std::size_t idx) { v = s.values[idx]; });
}

template <class E, class V, class... Vs>
void read_enum(Reader& r, E& v, const VariantEnumSchema<E, V, Vs...>& s) {
    detail::read_enum(
        r, s,
        [&](std::size_t idx) {
            with_index<sizeof...(Vs)>(idx, [&](auto I) {
                const auto& d = std::get<I>(s.variants);
                using D = std::remove_cvref_t<decltype(d)>;
                using Alt = typename D::alt;
                if constexpr (D::kind == VariantKind::Unit) {
                    r.read_unit();
                    (v.*(s.member)).template emplace<Alt>();
                } else {
                    // A boxed alternative sits in memory of its own, beyond the size of v, so it
                    // is charged before it is made.
                    if constexpr (variant_holds<V, util::Box<Alt>>) r.charge(sizeof(Alt));
                    // Read into a local and moved in at the end, so a failed payload leaves the
                    // variant v held before.
                    Alt alt{};
                    if constexpr (D::kind == VariantKind::Newtype) {
                        Codec<typename D::carried>::read(r, d.get(alt));
                    } else {
                        Codec<Alt>::read_variant(r, alt, s.name, d.name);
                    }
                    (v.*(s.member)) = std::move(alt);
                }
            });
        },
        [&](std::size_t idx) {
            with_index<sizeof...(Vs)>(idx, [&](auto I) {
                using D = std::remove_cvref_t<decltype(std::get<I>(s.variants))>;
                // with_index needs the lambda to compile for each index, and only unit
                // alternatives can be set with no payload; for the others it does nothing.
                if constexpr (D::kind == VariantKind::Unit) (v.*(s.member)).template emplace<typename D::alt>();
            });
        });
}

template <Enumeration E>
struct Codec<E> {
    static constexpr const auto& schema = SchemaOf<E>::value;
    static void write(Writer& w, const E& v) { write_enum(w, v, schema); }
    static void read(Reader& r, E& v) { read_enum(r, v, schema); }
};

// ---- entry points

// The message of a failure, with " at line L column C" where it was placed.
std::string failure_message(std::string_view input, const Failure& f);

// Appends: the buffer is moved into the writer and back, so the JSON follows what out held and its
// capacity is used again.
template <class T>
void write_to(std::string& out, const T& v) {
    Writer w;
    w.out = std::move(out);
    Codec<T>::write(w, v);
    out = std::move(w.out);
}

namespace detail {
// A per-thread buffer keeps its capacity between writes, so a record is not
// grown step by step each time; the result is one exact-size copy. A buffer
// too large to keep is handed over whole instead of copied.
Writer& thread_writer();
// Up to 1 MiB of capacity stays with the thread and the text is copied out; beyond that the buffer
// itself is given away and the next write starts with a new one.
std::string take_thread_output();
}  // namespace detail

// Uses the calling thread's one writer, so a Codec's write must not call json::write itself: the
// inner call would clear the outer one's text.
template <class T>
std::string write(const T& v) {
    Writer& w = detail::thread_writer();
    w.out.clear();
    Codec<T>::write(w, v);
    return detail::take_thread_output();
}

// A lending write's result: `text` with each lent string's bytes inserted
// at its offset (offsets ascending) makes the bytes write() makes.
struct Pieces {
    std::string text;
    std::vector<Lent> lent;
    std::size_t size() const {
        std::size_t n = text.size();
        for (const auto& l : lent) n += l.text.size();
        return n;
    }
    // The bytes in order, as consecutive parts (none empty).
    template <class F>
    void for_each_part(F&& f) const {
        // at is the offset in text up to which it has been handed out. Text "abcd" with "XY" lent
        // at 2 gives the parts "ab", "XY" and "cd"; two strings lent at one offset follow each
        // other with nothing between.
        std::size_t at = 0;
        for (const auto& l : lent) {
            if (l.at > at) f(std::string_view(text).substr(at, l.at - at));
            f(l.text);
            at = l.at;
        }
        if (at < text.size()) f(std::string_view(text).substr(at));
    }
};

// As write(), but long strings that need no escape are referred to, not
// copied: `v` must outlive the result.
template <class T>
Pieces write_lending(const T& v) {
    Pieces p;
    Writer& w = detail::thread_writer();
    w.out.clear();
    // The writer outlives this call, so lent must be cleared on both ways out: left set, the
    // thread's next write would file strings into a list that is gone.
    w.lent = &p.lent;
    try {
        Codec<T>::write(w, v);
    } catch (...) {
        w.lent = nullptr;
        throw;
    }
    w.lent = nullptr;
    p.text = detail::take_thread_output();
    return p;
}

// Reads one whole value. A Failure is internal and becomes an Error with the position worked out
// from text; other exceptions pass through as they are.
template <class T>
T read(std::string_view text) {
    Reader r(text);
    T v{};
    try {
        Codec<T>::read(r, v);
        r.end();
    } catch (Failure& f) {
        throw Error(failure_message(text, f));
    }
    return v;
}

template <class T>
T read(std::span<const std::uint8_t> bytes) {
    return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace nimbrel::json
