// The audience an author chose for a post (which also marks special posts),
// and the announcement of a changed visibility. The intent's compact JSON is
// matched by database queries, so its bytes are fixed as well.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::types {

struct VisibilityIntent {
    struct Public {
        bool operator==(const Public&) const = default;
    };
    struct Friends {
        bool operator==(const Friends&) const = default;
    };
    struct Circle {
        std::string name;
        bool operator==(const Circle&) const = default;
    };
    struct Direct {
        std::vector<NodeId> nodes;
        bool operator==(const Direct&) const = default;
    };
    struct Control {
        bool operator==(const Control&) const = default;
    };
    struct Profile {
        bool operator==(const Profile&) const = default;
    };
    struct GroupKeyDistribute {
        bool operator==(const GroupKeyDistribute&) const = default;
    };
    struct Announcement {
        bool operator==(const Announcement&) const = default;
    };
    std::variant<Public, Friends, Circle, Direct, Control, Profile, GroupKeyDistribute, Announcement> value;

    // The variant's index: 4 to 7 are the special posts.
    std::size_t index() const { return value.index(); }
    bool is_special() const { return value.index() >= 4; }
    bool operator==(const VisibilityIntent&) const = default;
};

struct VisibilityUpdate {
    PostId post_id{};
    NodeId author{};
    PostVisibility visibility;
    bool operator==(const VisibilityUpdate&) const = default;
};

// The archive's text form: Public, Circle("name"), Direct([[0, 1, ...], ...]).
std::string to_text(const VisibilityIntent& intent);

constexpr auto json_enum(json::tag<VisibilityIntent>) {
    using V = VisibilityIntent;
    return json::variant_enum<V>("VisibilityIntent", &V::value,
        json::unit_variant<V::Public>("Public"),
        json::unit_variant<V::Friends>("Friends"),
        json::newtype_variant<V::Circle>("Circle", &V::Circle::name),
        json::newtype_variant<V::Direct>("Direct", &V::Direct::nodes),
        json::unit_variant<V::Control>("Control"),
        json::unit_variant<V::Profile>("Profile"),
        json::unit_variant<V::GroupKeyDistribute>("GroupKeyDistribute"),
        json::unit_variant<V::Announcement>("Announcement"));
}

constexpr auto json_record(json::tag<VisibilityUpdate>) {
    return json::record<VisibilityUpdate>("VisibilityUpdate",
        json::field("post_id", &VisibilityUpdate::post_id),
        json::field("author", &VisibilityUpdate::author),
        json::field("visibility", &VisibilityUpdate::visibility));
}

}  // namespace nimbrel::types
