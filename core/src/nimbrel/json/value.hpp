// Declared records read from, and written into, an already parsed JSON value
// (nlohmann::json). Never on the hashing or signing path:
//   json::read_value<T>(const nlohmann::json&)  for input parsed whole before its
//       kind is known; errors as the text reader's, without a position, with the
//       differences a parsed value brings (no duplicate keys; an enum object with
//       0 or 2+ keys is "invalid value: map, expected map with a single key"; a
//       too long array is "invalid length N, expected K elements in sequence").
//   json::to_value(const T&)  an object whose keys come out sorted when printed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbrel/json/failure.hpp"
#include "nimbrel/json/schema.hpp"
#include "nimbrel/util/box.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::json {

// Converts between C++ types and an already parsed JSON value through one template, ValueCodec,
// specialised by type. read_value makes an empty T and hands it to the codec's read; the codecs of
// containers, records and enumerations call the codecs of their parts, so one call walks the whole
// tree. Records and enumerations take their names, members and order from SchemaOf. The first
// mismatch ends the walk through fail, and read_value turns that Failure into an Error with the
// same message. Reads write in place, so a failed one can leave its target partly filled.
template <class T, class = void>
struct ValueCodec;

// How a parsed value is described in messages ("map", "integer `5`", ...).
std::string describe_value(const nlohmann::json& j);
std::string in_sequence(std::size_t count);  // "1 element in sequence", "3 elements in sequence"

template <>
struct ValueCodec<bool> {
    static void read(const nlohmann::json& j, bool& v) {
        // Nothing is coerced: 0, 1 and the string "true" are all refused.
        if (!j.is_boolean()) fail(invalid_type(describe_value(j), "a boolean"));
        v = j.get<bool>();
    }
    static nlohmann::json to_value(bool v) { return v; }
};

// Max is the largest accepted value and Name the type name shown in errors. Numbers stored as
// unsigned and as signed are both accepted, since a value built in code from an int is held as
// signed. A float is refused even when whole, so 5.0 does not read as 5.
template <class U, std::uint64_t Max, const char* Name>
struct UnsignedValueCodec {
    static void read(const nlohmann::json& j, U& v) {
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            // The range is checked on the full 64 bits before narrowing, because the cast would
            // wrap: 256 read as u8 would become 0.
            if (u > Max) fail(invalid_value(found_unsigned(u), Name));
            v = static_cast<U>(u);
            return;
        }
        // nlohmann's is_number_integer is also true for unsigned numbers, so the unsigned case has
        // to be handled first; what arrives here is stored as signed.
        if (j.is_number_integer()) {
            auto i = j.get<std::int64_t>();
            if (i < 0) fail(invalid_value(found_signed(i), Name));
            // The sign was ruled out above, so this cast keeps the value. For u8, 255 passes and
            // 256 fails.
            if (static_cast<std::uint64_t>(i) > Max) fail(invalid_value(found_unsigned(static_cast<std::uint64_t>(i)), Name));
            v = static_cast<U>(i);
            return;
        }
        fail(invalid_type(describe_value(j), Name));
    }
    static nlohmann::json to_value(U v) { return static_cast<std::uint64_t>(v); }
};

// These are named arrays because a string literal cannot itself be a template argument.
inline constexpr char kVU8[] = "u8";
inline constexpr char kVU16[] = "u16";
inline constexpr char kVU32[] = "u32";
inline constexpr char kVU64[] = "u64";

template <>
struct ValueCodec<std::uint8_t> : UnsignedValueCodec<std::uint8_t, 0xff, kVU8> {};
template <>
struct ValueCodec<std::uint16_t> : UnsignedValueCodec<std::uint16_t, 0xffff, kVU16> {};
template <>
struct ValueCodec<std::uint32_t> : UnsignedValueCodec<std::uint32_t, 0xffffffff, kVU32> {};
template <>
struct ValueCodec<std::uint64_t> : UnsignedValueCodec<std::uint64_t, ~std::uint64_t{0}, kVU64> {};

template <class S, std::int64_t Min, std::int64_t Max, const char* Name>
struct SignedValueCodec {
    static void read(const nlohmann::json& j, S& v) {
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            // Max is compared as unsigned so that numbers above INT64_MAX are not turned negative
            // first. For i32, 2147483647 passes and 2147483648 fails.
            if (u > static_cast<std::uint64_t>(Max)) fail(invalid_value(found_unsigned(u), Name));
            v = static_cast<S>(u);
            return;
        }
        if (j.is_number_integer()) {
            auto i = j.get<std::int64_t>();
            // Negative numbers are stored as signed and so are checked here: for i32, -2147483648
            // passes and -2147483649 fails. For i64 the bounds cover the whole type and this test
            // cannot fail.
            if (i < Min || i > Max) fail(invalid_value(found_signed(i), Name));
            v = static_cast<S>(i);
            return;
        }
        fail(invalid_type(describe_value(j), Name));
    }
    static nlohmann::json to_value(S v) { return static_cast<std::int64_t>(v); }
};

inline constexpr char kVI32[] = "i32";
inline constexpr char kVI64[] = "i64";
template <>
struct ValueCodec<std::int32_t> : SignedValueCodec<std::int32_t, INT32_MIN, INT32_MAX, kVI32> {};
template <>
struct ValueCodec<std::int64_t> : SignedValueCodec<std::int64_t, INT64_MIN, INT64_MAX, kVI64> {};

template <>
struct ValueCodec<std::string> {
    static void read(const nlohmann::json& j, std::string& v) {
        if (!j.is_string()) fail(invalid_type(describe_value(j), "a string"));
        v = j.get_ref<const std::string&>();
    }
    static nlohmann::json to_value(const std::string& v) { return v; }
};

// Null stands for the empty optional in both directions. An optional holding an empty optional
// therefore writes null and reads back as empty at the outer level.
template <class T>
struct ValueCodec<std::optional<T>> {
    static void read(const nlohmann::json& j, std::optional<T>& v) {
        if (j.is_null()) {
            v.reset();
        } else {
            // emplace starts from a fresh T, so nothing of an earlier value survives in fields or
            // elements.
            ValueCodec<T>::read(j, v.emplace());
        }
    }
    static nlohmann::json to_value(const std::optional<T>& v) {
        return v ? ValueCodec<T>::to_value(*v) : nlohmann::json(nullptr);
    }
};

template <class T>
struct ValueCodec<std::vector<T>> {
    static void read(const nlohmann::json& j, std::vector<T>& v) {
        if (!j.is_array()) fail(invalid_type(describe_value(j), "a sequence"));
        // Reading replaces what the vector held; without the clear, a reused vector would grow by
        // the new elements.
        v.clear();
        v.reserve(j.size());
        for (const auto& e : j) ValueCodec<T>::read(e, v.emplace_back());
    }
    static nlohmann::json to_value(const std::vector<T>& v) {
        auto a = nlohmann::json::array();
        for (const auto& e : v) a.push_back(ValueCodec<T>::to_value(e));
        return a;
    }
};

// Exactly N numbers from 0 to 255. With N = 32, 31 elements fail before any is read, with "an
// array of length 32" as the expectation; 33 elements fail after the first 32 were read, with "32
// elements in sequence".
template <std::size_t N>
struct ValueCodec<std::array<std::uint8_t, N>> {
    static void read(const nlohmann::json& j, std::array<std::uint8_t, N>& v) {
        std::string expected = "an array of length " + std::to_string(N);
        if (!j.is_array()) fail(invalid_type(describe_value(j), expected));
        if (j.size() < N) fail(invalid_length(j.size(), expected));
        for (std::size_t i = 0; i < N; ++i) ValueCodec<std::uint8_t>::read(j[i], v[i]);
        // Surplus is checked last, so a bad element among the first N is reported in preference to
        // the wrong length.
        if (j.size() > N) fail(invalid_length(j.size(), in_sequence(N)));
    }
    static nlohmann::json to_value(const std::array<std::uint8_t, N>& v) {
        auto a = nlohmann::json::array();
        for (auto b : v) a.push_back(static_cast<std::uint64_t>(b));
        return a;
    }
};

// A pair is an array of exactly two. As with byte arrays, too few elements fail before reading and
// too many only after both halves were read.
template <class A, class B>
struct ValueCodec<std::pair<A, B>> {
    static void read(const nlohmann::json& j, std::pair<A, B>& v) {
        if (!j.is_array()) fail(invalid_type(describe_value(j), "a tuple of size 2"));
        if (j.size() < 2) fail(invalid_length(j.size(), "a tuple of size 2"));
        ValueCodec<A>::read(j[0], v.first);
        ValueCodec<B>::read(j[1], v.second);
        if (j.size() > 2) fail(invalid_length(j.size(), in_sequence(2)));
    }
    static nlohmann::json to_value(const std::pair<A, B>& v) {
        // Calling array() by name fixes the kind. From a plain brace list nlohmann would build an
        // object whenever both halves are themselves two-element arrays that start with a string.
        return nlohmann::json::array({ValueCodec<A>::to_value(v.first), ValueCodec<B>::to_value(v.second)});
    }
};

namespace detail {

// An empty enum_name marks a plain record: "Note" gives "struct Note". With enum_name "Shape" and
// name "Circle" the result is "struct variant Shape::Circle".
inline std::string record_text(std::string_view enum_name, std::string_view name) {
    std::string t = enum_name.empty() ? "struct " : "struct variant ";
    if (!enum_name.empty()) t.append(enum_name).append("::");
    return t.append(name);
}

// Reads a record from an object keyed by field name or from an array in field order. The two names
// serve only the error text. Absent fields are treated differently in the two forms, as noted at
// each.
template <class T, class S>
void read_struct_value(const nlohmann::json& j, T& v, const S& s, std::string_view enum_name,
                       std::string_view name) {
    if (j.is_object()) {
        // One bit per schema field, so this form can track at most 64 fields; a shift by 64 or
        // more would be undefined.
        std::uint64_t seen = 0;
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string& key = it.key();
            // S::size is one past the last valid index and stands for "no such field".
            std::size_t idx = S::size;
            for (std::size_t i = 0; i < S::size; ++i)
                if (s.names[i] == key) idx = i;
            // Unknown keys are ignored, so an object with additional fields still reads.
            if (idx == S::size) continue;
            seen |= std::uint64_t{1} << idx;
            // std::get needs a constant index while idx is known only at run time; with_index
            // bridges the two by calling the lambda with the index as a type.
            with_index<S::size>(idx, [&](auto I) {
                const auto& f = std::get<I>(s.fields);
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                ValueCodec<M>::read(it.value(), v.*(f.member));
            });
        }
        // Settles the fields that no key supplied. If keys came for fields 0 and 2 of three, seen
        // is binary 101 and only field 1 is handled here. The return inside the lambda moves on to
        // the next field.
        for_each_index<S::size>([&](auto I) {
            if (seen & (std::uint64_t{1} << I)) return;
            const auto& f = std::get<I>(s.fields);
            using F = std::remove_cvref_t<decltype(f)>;
            // The default is tried before the optional case, so an absent optional field that
            // declares a default gets that default. An explicit null counts as seen and leaves the
            // same field empty.
            if constexpr (F::has_default) {
                v.*(f.member) = f.make_default();
            } else if constexpr (is_optional_v<typename F::member_type>) {
                (v.*(f.member)).reset();
            } else {
                fail(missing_field(f.name));
            }
        });
        return;
    }
    if (j.is_array()) {
        std::size_t read = 0;
        for_each_index<S::size>([&](auto I) {
            const auto& f = std::get<I>(s.fields);
            using F = std::remove_cvref_t<decltype(f)>;
            using M = typename F::member_type;
            // Elements are matched by position alone; the field names play no part in this form.
            if (I < j.size()) {
                ValueCodec<M>::read(j[I], v.*(f.member));
                ++read;
                return;
            }
            // A short array is accepted only if the fields beyond its end have defaults. Unlike in
            // the object form, an optional field without a default is an error here.
            if constexpr (F::has_default) {
                v.*(f.member) = f.make_default();
            } else {
                fail(invalid_length(I, with_elements(record_text(enum_name, name), S::size)));
            }
        });
        // read is the smaller of the array's length and the field count, so this fails only on
        // surplus: five elements for three fields give length 5 against "3 elements in sequence".
        if (j.size() > read) fail(invalid_length(j.size(), in_sequence(read)));
        return;
    }
    fail(invalid_type(describe_value(j), record_text(enum_name, name)));
}

template <class T, class S>
nlohmann::json struct_to_value(const T& v, const S& s) {
    auto o = nlohmann::json::object();
    for_each_index<S::size>([&](auto I) {
        const auto& f = std::get<I>(s.fields);
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        const M& m = v.*(f.member);
        if constexpr (is_optional_v<M>) {
            // Both conditions are needed to leave the key out; an empty optional without the flag
            // is written as null.
            if (f.omit_when_absent && !m) return;
        }
        o[std::string(f.name)] = ValueCodec<M>::to_value(m);
    });
    return o;
}

// Finds a variant by its exact name. A negative s.fallback means there is none, and an unknown
// name then fails. fell_back is set but not cleared here, so the caller must start it at false.
template <class S>
std::size_t variant_name_index(const S& s, const std::string& name, bool& fell_back) {
    for (std::size_t i = 0; i < S::size; ++i)
        if (s.names[i] == name) return i;
    if (s.fallback >= 0) {
        fell_back = true;
        return static_cast<std::size_t>(s.fallback);
    }
    fail(unknown_variant(name, s.names.data(), S::size));
}

// Externally tagged enumeration from a value: a string, or an object with one key.
template <class S, class ReadPayload, class SetUnit>
void read_enum_value(const nlohmann::json& j, const S& s, ReadPayload&& read_payload, SetUnit&& set_unit) {
    bool fell_back = false;
    if (j.is_string()) {
        std::size_t idx = variant_name_index(s, j.get_ref<const std::string&>(), fell_back);
        // A bare string can only name a variant without data. An unknown name that fell back takes
        // the same switch, so it is accepted only if the fallback variant is of Unit kind.
        switch (s.kind(idx)) {
            case VariantKind::Unit: set_unit(idx); return;
            case VariantKind::Newtype: fail(invalid_type("unit variant", "newtype variant"));
            case VariantKind::Struct: fail(invalid_type("unit variant", "struct variant"));
        }
    }
    if (j.is_object()) {
        // The one key is the variant's name, so an empty object and one with two keys are equally
        // refused.
        if (j.size() != 1) fail(invalid_value("map", "map with a single key"));
        auto it = j.begin();
        std::size_t idx = variant_name_index(s, it.key(), fell_back);
        const auto& payload = it.value();
        if (fell_back) {  // a newer version's variant: whatever it carries is not ours to read
            set_unit(idx);
            return;
        }
        switch (s.kind(idx)) {
            case VariantKind::Unit:
                // A variant without data may carry null or an empty object: {"A":null} and
                // {"A":{}} both read as A, while {"A":[]} fails.
                if (!payload.is_null() && !(payload.is_object() && payload.empty()))
                    fail(invalid_type(describe_value(payload), "unit"));
                set_unit(idx);
                return;
            case VariantKind::Newtype: read_payload(idx, payload); return;
            case VariantKind::Struct:
                // Checked before descending so that a scalar payload is reported against plain
                // "struct variant"; read_struct_value would name the enumeration and variant as
                // well.
                if (!payload.is_object() && !payload.is_array())
                    fail(invalid_type(describe_value(payload), "struct variant"));
                read_payload(idx, payload);
                return;
        }
    }
    fail(invalid_type(describe_value(j), "string or map"));
}

}  // namespace detail

template <Record T>
struct ValueCodec<T> {
    static constexpr const auto& schema = SchemaOf<T>::value;
    static void read(const nlohmann::json& j, T& v) { detail::read_struct_value(j, v, schema, {}, schema.name); }
    // Reads the same fields as read but makes errors name the enumeration and the variant instead
    // of the record.
    static void read_variant(const nlohmann::json& j, T& v, std::string_view enum_name, std::string_view variant) {
        detail::read_struct_value(j, v, schema, enum_name, variant);
    }
    static nlohmann::json to_value(const T& v) { return detail::struct_to_value(v, schema); }
};

// values and names share one index, so their order must agree; enum_to_value uses the same pairing
// backwards.
template <class E, std::size_t N>
void read_enum_value(const nlohmann::json& j, E& v, const UnitEnumSchema<E, N>& s) {
    detail::read_enum_value(
        j, s, [&](std::size_t idx, const nlohmann::json&) { v = s.values[idx]; },
        [&](std::size_t idx) { v = s.values[idx]; });
}

template <class E, class V, class... Vs>
void read_enum_value(const nlohmann::json& j, E& v, const VariantEnumSchema<E, V, Vs...>& s) {
    detail::read_enum_value(
        j, s,
        [&](std::size_t idx, const nlohmann::json& payload) {
            with_index<sizeof...(Vs)>(idx, [&](auto I) {
                const auto& d = std::get<I>(s.variants);
                using D = std::remove_cvref_t<decltype(d)>;
                using Alt = typename D::alt;
                // The lambda is compiled for each variant, so the kinds must be told apart at
                // compile time: a variant has the carried type or the record codec only if its
                // kind calls for it.
                if constexpr (D::kind == VariantKind::Newtype) {
                    Alt alt{};
                    ValueCodec<typename D::carried>::read(payload, d.get(alt));
                    (v.*(s.member)) = std::move(alt);
                } else if constexpr (D::kind == VariantKind::Struct) {
                    Alt alt{};
                    // The alternative is built in a local and moved in only once its payload has
                    // been read, so a failing payload leaves v's current alternative in place. The
                    // Newtype branch does the same.
                    ValueCodec<Alt>::read_variant(payload, alt, s.name, d.name);
                    (v.*(s.member)) = std::move(alt);
                }
            });
        },
        [&](std::size_t idx) {
            with_index<sizeof...(Vs)>(idx, [&](auto I) {
                using D = std::remove_cvref_t<decltype(std::get<I>(s.variants))>;
                // Variants without data are made here, and so is the fallback for an unknown name.
                // Other kinds leave v as it was, so a fallback has to be a Unit variant to take
                // effect.
                if constexpr (D::kind == VariantKind::Unit) (v.*(s.member)).template emplace<typename D::alt>();
            });
        });
}

template <class E, std::size_t N>
nlohmann::json enum_to_value(const E& v, const UnitEnumSchema<E, N>& s) {
    return std::string(s.names[s.index_of(v)]);
}

// Writes what the reader accepts: a Unit variant A becomes "A", a Newtype becomes {"A":x}, and a
// Struct becomes {"A":{...}} with the record's fields inside.
template <class E, class V, class... Vs>
nlohmann::json enum_to_value(const E& v, const VariantEnumSchema<E, V, Vs...>& s) {
    return std::visit(
        [&](const auto& held) -> nlohmann::json {
            using Alt = util::unboxed_t<std::remove_cvref_t<decltype(held)>>;
            // The schema lists the bare alternative types, so a boxed alternative is unwrapped
            // before its type is looked up.
            const Alt& alt = util::unbox(held);
            // The index comes from the alternative's type, not from the variant's own index(), so
            // two variants sharing one type could not be told apart.
            constexpr std::size_t I = variant_index_of<Alt, Vs...>();
            const auto& d = std::get<I>(s.variants);
            using D = std::remove_cvref_t<decltype(d)>;
            if constexpr (D::kind == VariantKind::Unit) {
                return std::string(d.name);
            } else if constexpr (D::kind == VariantKind::Newtype) {
                auto o = nlohmann::json::object();
                o[std::string(d.name)] = ValueCodec<typename D::carried>::to_value(d.get(alt));
                return o;
            } else {
                auto o = nlohmann::json::object();
                o[std::string(d.name)] = ValueCodec<Alt>::to_value(alt);
                return o;
            }
        },
        v.*(s.member));
}

// The type of the schema picks the overload: UnitEnumSchema for plain enumerations,
// VariantEnumSchema for those that hold data.
template <Enumeration E>
struct ValueCodec<E> {
    static constexpr const auto& schema = SchemaOf<E>::value;
    static void read(const nlohmann::json& j, E& v) { read_enum_value(j, v, schema); }
    static nlohmann::json to_value(const E& v) { return enum_to_value(v, schema); }
};

// T must be default-constructible. Only Failure is translated; other exceptions, such as a failed
// allocation, pass through unchanged.
template <class T>
T read_value(const nlohmann::json& j) {
    T v{};
    try {
        ValueCodec<T>::read(j, v);
    } catch (Failure& f) {
        throw Error(f.message);
    }
    return v;
}

template <class T>
nlohmann::json to_value(const T& v) {
    return ValueCodec<T>::to_value(v);
}

}  // namespace nimbrel::json
