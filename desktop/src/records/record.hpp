// The writer of the page's result records. Each record is a plain struct with
// a shape: its name and its fields, each a JSON key and a member, in the order
// the page reads them. The writer gives one compact JSON object per record
// with every key present (an absent optional value is null), whole numbers
// exact to 2^64 - 1, 32-byte ids as 64 lowercase hexadecimal digits and every
// text valid UTF-8 (each broken sequence becomes U+FFFD): writing never fails.
//
//     struct StatsDto { std::uint64_t post_count = 0; ... };
//     constexpr auto shape(tag<StatsDto>) {
//         return record<StatsDto>("StatsDto", field("postCount", &StatsDto::post_count), ...);
//     }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/policy.hpp"

namespace nimbrel::desktop::records {

using Json = nlohmann::ordered_json;

template <class T>
struct tag {};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

// `named` is false for the few results that are objects without a record
// name of their own; their keys are in alphabetical order.
template <class T, class... F>
struct Shape {
    std::string_view name;
    bool named;
    std::tuple<F...> fields;
};

template <class T, class... M>
constexpr auto record(std::string_view name, Field<T, M>... fields) {
    return Shape<T, Field<T, M>...>{name, true, {fields...}};
}

template <class T, class... M>
constexpr auto object(std::string_view name, Field<T, M>... fields) {
    return Shape<T, Field<T, M>...>{name, false, {fields...}};
}

// A type with a shape, found by argument-dependent lookup beside the type.
template <class T>
concept Record = requires { shape(tag<T>{}); };

template <Record T>
constexpr std::string_view record_name() {
    return shape(tag<T>{}).name;
}

template <Record T>
constexpr bool is_named_record() {
    return shape(tag<T>{}).named;
}

// The keys of a record in written order.
template <Record T>
std::vector<std::string_view> record_keys() {
    std::vector<std::string_view> keys;
    std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, shape(tag<T>{}).fields);
    return keys;
}

// Text as valid UTF-8: every byte that does not begin a well-formed sequence,
// and every cut sequence, becomes U+FFFD (as a UTF-8 decoder replaces them).
std::string valid_utf8(std::string_view text);

// The words the page reads for the core's enumerations.
std::string_view page_word(types::CommentPermission v);  // "public" "followersonly" "none"
std::string_view page_word(types::ReactPermission v);    // "public" "private" "both" "none"
std::string_view page_word(types::ModerationMode v);     // "authorblocklist" "followersonly"
std::string_view page_word(types::PeerSlotKind v);       // "Preferred" "Local" "Wide"
std::string_view page_word(types::DeviceRole v);         // "Intermittent" "Available" "Persistent"
std::string_view page_word(types::NatType v);            // "public" "easy" "hard" "unknown"
std::string_view page_word(types::SocialRelation v);     // "follow"
std::string_view page_word(types::SocialStatus v);       // "online" "disconnected"
std::string_view page_word(types::ReachMethod v);        // "direct" "referral" "worm" "inbound"
std::string_view page_word(activity::ActivityLevel v);   // "info" "warn" "error"
std::string_view page_word(activity::ActivityCategory v);  // "growth" ... "relay"

template <class E>
concept PageWord = requires(E e) { page_word(e); };

// The JSON value of one field value.
inline Json write(const std::string& text) { return Json(valid_utf8(text)); }
inline Json write(bool flag) { return Json(flag); }
inline Json write(std::uint64_t number) { return Json(number); }
inline Json write(std::uint32_t number) { return Json(number); }
inline Json write(const types::Id32& id) { return Json(types::id_to_hex(id)); }
template <PageWord E>
Json write(E value) {
    return Json(std::string(page_word(value)));
}
template <class T>
Json write(const std::optional<T>& value);
template <class T>
Json write(const std::vector<T>& list);
template <Record T>
Json write(const T& value);

template <class T>
Json write(const std::optional<T>& value) {
    if (!value) return Json(nullptr);
    return write(*value);
}

template <class T>
Json write(const std::vector<T>& list) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(list.size());
    for (const auto& item : list) items.push_back(write(item));
    return out;
}

template <Record T>
Json write(const T& value) {
    constexpr auto s = shape(tag<T>{});
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(std::tuple_size_v<decltype(s.fields)>);
    // The keys are distinct by construction: appended in order, unchecked.
    std::apply(
        [&](const auto&... f) {
            (members.Container::emplace_back(std::string(f.key), write(value.*(f.member))), ...);
        },
        s.fields);
    return out;
}

}  // namespace nimbrel::desktop::records
