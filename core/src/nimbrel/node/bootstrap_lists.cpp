// Bootstrap's lists and the anchor tasks' small decisions.
#include "nimbrel/node/bootstrap_lists.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

namespace nimbrel::node {

// All or nothing: a single element that is not a string discards what was already collected, so
// ["a", 1] gives an empty list and not "a". An empty result therefore does not tell a missing file
// from a malformed one.
std::vector<std::string> read_connect_strings(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; a path that cannot be
    // examined counts as missing.
    if (!std::filesystem::exists(path, ec) || ec) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    std::vector<std::string> out;
    try {
        const auto j = nlohmann::json::parse(text.str());
        if (!j.is_array()) return {};
        for (const auto& element : j) {
            if (!element.is_string()) return {};
            out.push_back(element.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return out;
}

// The path /a"b comes out as "/a\"b", outer quotes included.
std::string path_debug_text(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::vector<std::string> bootstrap_peer_list(std::vector<std::string> file_strings,
                                             const std::optional<std::string>& default_anchor) {
    // Whole strings are compared, so the same node written with another address counts as
    // different and is still appended. Duplicates within the file's own strings stay.
    if (default_anchor &&
        std::find(file_strings.begin(), file_strings.end(), *default_anchor) == file_strings.end()) {
        file_strings.push_back(*default_anchor);
    }
    return file_strings;
}

AnchorList bootstrap_anchor_list(std::vector<AnchorEntry> loaded,
                                 const std::optional<protocol::EndpointAddr>& default_anchor, const NodeId& own) {
    AnchorList list{std::move(loaded), false};
    if (!default_anchor || default_anchor->node_id == own) return list;
    // The match is by node id alone. A listed entry with other addresses wins, and the default
    // anchor's addresses are not merged into it.
    const bool listed = std::any_of(list.entries.begin(), list.entries.end(),
                                    [&](const AnchorEntry& e) { return e.first == default_anchor->node_id; });
    if (listed) return list;
    list.entries.emplace_back(default_anchor->node_id, *default_anchor);
    list.default_added = true;
    return list;
}

std::set<NodeId> anchor_id_set(const std::vector<AnchorEntry>& anchors) {
    std::set<NodeId> ids;
    for (const auto& entry : anchors) ids.insert(entry.first);
    return ids;
}

// Each known anchor lands in exactly one half, and both halves keep the input order.
KnownAnchorSplit split_known_anchors(const std::vector<KnownAnchor>& known, const std::set<NodeId>& bootstrap_set) {
    KnownAnchorSplit split;
    for (const auto& anchor : known) {
        if (bootstrap_set.count(anchor.first) != 0) split.bootstrap.push_back(anchor);
        else split.discovered.push_back(anchor);
    }
    return split;
}

std::vector<KnownAnchor> recovery_anchor_list(const std::vector<KnownAnchor>& known,
                                              const std::vector<types::PeerRecord>& anchor_peers) {
    // The fallback is not a merge: one known anchor is enough to leave the flagged peers unused.
    if (!known.empty()) return known;
    std::vector<KnownAnchor> out;
    out.reserve(anchor_peers.size());
    for (const auto& peer : anchor_peers) out.emplace_back(peer.node_id, peer.addresses);
    return out;
}

// An anchor with no stored addresses still gives an endpoint, one that carries the id alone.
protocol::EndpointAddr anchor_endpoint(const KnownAnchor& anchor) {
    protocol::EndpointAddr address;
    address.node_id = anchor.first;
    address.direct_addresses.insert(anchor.second.begin(), anchor.second.end());
    return address;
}

std::optional<std::string> referral_connect_string(const protocol::AnchorReferral& referral, const NodeId& own) {
    // The emptiness test has to come before front() below, which is undefined on an empty vector.
    if (referral.node_id == own || referral.addresses.empty()) return std::nullopt;
    return types::id_to_hex(referral.node_id) + "@" + referral.addresses.front();
}

bool default_anchor_in_reach(bool linked, std::size_t n2_reporters, std::size_t n3_reporters) {
    return linked || n2_reporters > 0 || n3_reporters > 0;
}

// With sessions A, B, C and B already registered the result is A, C. An empty set returns every
// session.
std::vector<NodeId> sessions_to_register(const std::vector<NodeId>& sessions, const std::set<NodeId>& registered) {
    std::vector<NodeId> out;
    std::copy_if(sessions.begin(), sessions.end(), std::back_inserter(out),
                 [&](const NodeId& id) { return registered.count(id) == 0; });
    return out;
}

}  // namespace nimbrel::node
