// How a record or an enumeration declares its JSON form: a list of fields (or
// variants) with their keys and options, found by argument-dependent lookup.
// The declarations are plain constexpr data; codec.hpp (text) and value.hpp
// (parsed values) both walk them, so a record is declared once for both.
//
// Declaring a record (in the record's own namespace, beside the struct):
//
//     struct Attachment { BlobId cid{}; std::string mime_type; std::uint64_t size_bytes = 0; };
//     constexpr auto json_record(json::tag<Attachment>) {
//         return json::record<Attachment>("Attachment",           // "struct Attachment" in errors
//             json::field("cid", &Attachment::cid),
//             json::field("mime_type", &Attachment::mime_type),
//             json::field("size_bytes", &Attachment::size_bytes));
//     }
//
// Fields are written in the order listed, read in any order (or as an array in
// that order). Options on a field:
//   .with_default()           missing key (or array too short) -> value-initialised member
//   .with_default([] { return true; })   ... -> the lambda's value
//   .omit_when_none()         (std::optional only) key left out on writing when absent;
//                             missing reads as absent in both object and array form
// A std::optional field without options reads a missing key as absent in the
// object form but must be given (as null) in the array form. Any other field
// is required.
//
// Declaring an enumeration of plain values (an enum class), written as names:
//
//     enum class ReactPermission { Public, Private, Both, None };
//     constexpr auto json_enum(json::tag<ReactPermission>) {
//         return json::unit_enum<ReactPermission>("ReactPermission",
//             json::value(ReactPermission::Public, "Public"), ...);
//     }
//
// Declaring an enumeration with data (externally tagged): a struct holding a
// std::variant named by the second argument, one descriptor per alternative:
//
//     struct PostVisibility {
//         struct Public {};                  // unit: "Public"
//         struct Encrypted { std::vector<WrappedKey> recipients; };  // has its own json_record
//         std::variant<Public, Encrypted> value;
//     };
//     constexpr auto json_enum(json::tag<PostVisibility>) {
//         return json::variant_enum<PostVisibility>("PostVisibility", &PostVisibility::value,
//             json::unit_variant<PostVisibility::Public>("Public"),
//             json::struct_variant<PostVisibility::Encrypted>("Encrypted"));
//     }
//
// Other variant kinds: json::newtype_variant<Alt>("Circle", &Alt::name) carries one
// value ({"Circle":"friends"}); json::newtype_variant<Alt>("X") when Alt is itself
// the carried record. unit_variant<Alt>(...).as_fallback() (or, for unit_enum,
// .with_fallback(E::Unknown)) reads every unknown name as that variant, with
// or without a value (any well-formed value is skipped); a known name with a
// malformed value still fails. A data alternative may be held in the variant
// as util::Box<Alt> (its descriptor still names Alt), so that a large
// alternative does not make every value of the enumeration large.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbrel::json {

template <class T>
struct tag {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

struct NoDefault {};
struct ValueDefault {};

template <class Owner, class M, class D = NoDefault>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    static constexpr bool has_default = !std::is_same_v<D, NoDefault>;

    std::string_view name;
    M Owner::*member;
    bool omit_when_absent = false;
    D def{};

    constexpr Field<Owner, M, ValueDefault> with_default() const { return {name, member, omit_when_absent, {}}; }
    template <class F>
    constexpr Field<Owner, M, F> with_default(F f) const {
        return {name, member, omit_when_absent, f};
    }
    constexpr Field<Owner, M, ValueDefault> omit_when_none() const {
        static_assert(is_optional_v<M>, "only optional fields can be left out");
        return {name, member, true, {}};
    }
    M make_default() const {
        if constexpr (std::is_same_v<D, ValueDefault>) {
            return M{};
        } else {
            return M(def());
        }
    }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
    return {name, member};
}

template <class T, class... Fs>
struct RecordSchema {
    using type = T;
    static constexpr std::size_t size = sizeof...(Fs);
    std::string_view name;
    std::tuple<Fs...> fields;
    std::array<std::string_view, sizeof...(Fs)> names;
};

template <class T, class... Fs>
constexpr RecordSchema<T, Fs...> record(std::string_view name, Fs... fs) {
    static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
    return {name, std::tuple<Fs...>{fs...}, {fs.name...}};
}

// ---- enumerations of plain values

template <class E>
struct EnumValue {
    E value;
    std::string_view name;
};

template <class E>
constexpr EnumValue<E> value(E v, std::string_view name) {
    return {v, name};
}

enum class VariantKind { Unit, Newtype, Struct };

template <class E, std::size_t N>
struct UnitEnumSchema {
    using type = E;
    static constexpr std::size_t size = N;
    std::string_view name;
    std::array<E, N> values;
    std::array<std::string_view, N> names;
    int fallback = -1;

    constexpr UnitEnumSchema with_fallback(E v) const {
        UnitEnumSchema s = *this;
        for (std::size_t i = 0; i < N; ++i)
            if (values[i] == v) s.fallback = static_cast<int>(i);
        return s;
    }
    constexpr VariantKind kind(std::size_t) const { return VariantKind::Unit; }
    constexpr std::size_t index_of(E v) const {
        for (std::size_t i = 0; i < N; ++i)
            if (values[i] == v) return i;
        return 0;
    }
};

template <class E, class... Vs>
constexpr UnitEnumSchema<E, sizeof...(Vs)> unit_enum(std::string_view name, Vs... vs) {
    return {name, {vs.value...}, {vs.name...}, -1};
}

// ---- enumerations with data (a std::variant member)

template <class Alt>
struct UnitVariant {
    using alt = Alt;
    static constexpr VariantKind kind = VariantKind::Unit;
    std::string_view name;
    bool fallback = false;
    constexpr UnitVariant as_fallback() const { return {name, true}; }
};

template <class Alt>
struct StructVariant {
    using alt = Alt;
    static constexpr VariantKind kind = VariantKind::Struct;
    std::string_view name;
    bool fallback = false;
};

struct Self {};

// M Alt::* member, or Self when the alternative is itself the carried value.
template <class Alt, class M>
struct NewtypeVariant {
    using alt = Alt;
    using carried = std::conditional_t<std::is_same_v<M, Self>, Alt, M>;
    static constexpr VariantKind kind = VariantKind::Newtype;
    std::string_view name;
    std::conditional_t<std::is_same_v<M, Self>, Self, M Alt::*> member;
    bool fallback = false;

    carried& get(Alt& a) const {
        if constexpr (std::is_same_v<M, Self>) {
            return a;
        } else {
            return a.*member;
        }
    }
    const carried& get(const Alt& a) const {
        if constexpr (std::is_same_v<M, Self>) {
            return a;
        } else {
            return a.*member;
        }
    }
};

template <class Alt>
constexpr UnitVariant<Alt> unit_variant(std::string_view name) {
    return {name, false};
}
template <class Alt>
constexpr StructVariant<Alt> struct_variant(std::string_view name) {
    return {name, false};
}
template <class Alt, class M>
constexpr NewtypeVariant<Alt, M> newtype_variant(std::string_view name, M Alt::*member) {
    return {name, member, false};
}
template <class Alt>
constexpr NewtypeVariant<Alt, Self> newtype_variant(std::string_view name) {
    return {name, Self{}, false};
}

template <class E, class V, class... Vs>
struct VariantEnumSchema {
    using type = E;
    static constexpr std::size_t size = sizeof...(Vs);
    std::string_view name;
    V E::*member;
    std::tuple<Vs...> variants;
    std::array<std::string_view, sizeof...(Vs)> names;
    std::array<VariantKind, sizeof...(Vs)> kinds;
    int fallback = -1;

    constexpr VariantKind kind(std::size_t i) const { return kinds[i]; }
};

template <class E, class V, class... Vs>
constexpr VariantEnumSchema<E, V, Vs...> variant_enum(std::string_view name, V E::*member, Vs... vs) {
    int fallback = -1;
    int i = 0;
    ((vs.fallback ? (fallback = i, ++i) : ++i), ...);
    return {name, member, std::tuple<Vs...>{vs...}, {vs.name...}, {Vs::kind...}, fallback};
}

template <class T>
concept Record = requires { json_record(tag<T>{}); };
template <class T>
concept Enumeration = requires { json_enum(tag<T>{}); };

template <class T>
struct SchemaOf;
template <Record T>
struct SchemaOf<T> {
    static constexpr auto value = json_record(tag<T>{});
};
template <Enumeration T>
struct SchemaOf<T> {
    static constexpr auto value = json_enum(tag<T>{});
};

// Calls f(std::integral_constant<std::size_t, I>{}) for I = 0..N-1.
template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (f(std::integral_constant<std::size_t, Is>{}), ...);
    }(std::make_index_sequence<N>{});
}

// Calls f(integral_constant<I>) for the one I equal to i.
template <std::size_t N, class F>
constexpr void with_index(std::size_t i, F&& f) {
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (void)((i == Is ? (f(std::integral_constant<std::size_t, Is>{}), true) : false) || ...);
    }(std::make_index_sequence<N>{});
}

// True when the std::variant V has X among its alternatives.
template <class V, class X>
inline constexpr bool variant_holds = false;
template <class... Ts, class X>
inline constexpr bool variant_holds<std::variant<Ts...>, X> = (std::is_same_v<Ts, X> || ...);

// Index of the variant descriptor whose alternative type is Alt.
template <class Alt, class... Vs>
constexpr std::size_t variant_index_of() {
    constexpr bool matches[] = {std::is_same_v<Alt, typename Vs::alt>...};
    for (std::size_t i = 0; i < sizeof...(Vs); ++i)
        if (matches[i]) return i;
    return sizeof...(Vs);
}

}  // namespace nimbrel::json
