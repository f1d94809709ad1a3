// Text form of visibility intents, as the backup archive records them.
#include "nimbrel/types/intent.hpp"

#include "nimbrel/json/failure.hpp"

namespace nimbrel::types {

namespace {

void bytes_text(std::string& out, const Id32& id) {
    out += '[';
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(id[i]);
    }
    out += ']';
}

}  // namespace

std::string to_text(const VisibilityIntent& intent) {
    using V = VisibilityIntent;
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, V::Public>) return "Public";
            if constexpr (std::is_same_v<T, V::Friends>) return "Friends";
            if constexpr (std::is_same_v<T, V::Circle>) return "Circle(" + json::debug_quoted(v.name) + ")";
            if constexpr (std::is_same_v<T, V::Direct>) {
                std::string out = "Direct([";
                for (std::size_t i = 0; i < v.nodes.size(); ++i) {
                    if (i) out += ", ";
                    bytes_text(out, v.nodes[i]);
                }
                return out + "])";
            }
            if constexpr (std::is_same_v<T, V::Control>) return "Control";
            if constexpr (std::is_same_v<T, V::Profile>) return "Profile";
            if constexpr (std::is_same_v<T, V::GroupKeyDistribute>) return "GroupKeyDistribute";
            if constexpr (std::is_same_v<T, V::Announcement>) return "Announcement";
        },
        intent.value);
}

}  // namespace nimbrel::types
