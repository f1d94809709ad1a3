// The lists bootstrap and the anchor tasks work from, built without any I/O:
// the bootstrap-peer list (the peers file's strings, then the default
// anchor), the bootstrap-anchor list (the anchors file's entries, then the
// default anchor), the split of the known anchors into discovered ones and
// bootstrap ones, the anchors recovery tries, a referral's connect string,
// the default anchor's in-reach verdict, and the sessions an anchor pass
// still registers with. Also the reader of the two JSON files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/endpoint_addr.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::node {

using types::NodeId;

inline constexpr const char* kBootstrapPeersFile = "bootstrap.json";
inline constexpr const char* kBootstrapAnchorsFile = "anchors.json";

// The strings of a JSON array of strings in `path`; empty when the file is
// missing, unreadable or holds anything else.
std::vector<std::string> read_connect_strings(const std::filesystem::path& path);

// A path as the log writes it: in double quotes, backslashes and quotes escaped.
std::string path_debug_text(const std::filesystem::path& path);

// The peers file's strings in order, then `default_anchor` unless an equal
// string is already there.
std::vector<std::string> bootstrap_peer_list(std::vector<std::string> file_strings,
                                             const std::optional<std::string>& default_anchor);

using AnchorEntry = std::pair<NodeId, protocol::EndpointAddr>;

// The anchors file's parsed entries in order (duplicates and our own id
// kept), then the parsed default anchor unless it is none, our own id, or an
// id already listed. `default_added` tells whether it was appended.
struct AnchorList {
    std::vector<AnchorEntry> entries;
    bool default_added = false;
};
AnchorList bootstrap_anchor_list(std::vector<AnchorEntry> loaded, const std::optional<protocol::EndpointAddr>& default_anchor,
                                 const NodeId& own);

std::set<NodeId> anchor_id_set(const std::vector<AnchorEntry>& anchors);

using KnownAnchor = std::pair<NodeId, std::vector<types::SocketAddr>>;

// Known anchors in their order: those whose id is not in `bootstrap_set`
// (discovered), and those whose id is.
struct KnownAnchorSplit {
    std::vector<KnownAnchor> discovered;
    std::vector<KnownAnchor> bootstrap;
};
KnownAnchorSplit split_known_anchors(const std::vector<KnownAnchor>& known, const std::set<NodeId>& bootstrap_set);

// What recovery tries: the known anchors when there is any, else the peers
// flagged as anchors (each id with its addresses).
std::vector<KnownAnchor> recovery_anchor_list(const std::vector<KnownAnchor>& known,
                                              const std::vector<types::PeerRecord>& anchor_peers);

// The endpoint address of a stored anchor: its id and every stored address.
protocol::EndpointAddr anchor_endpoint(const KnownAnchor& anchor);

// "<64 lowercase hex>@<first address>" for a referral worth trying; none
// when it names `own` or has no address. Later addresses are never used.
std::optional<std::string> referral_connect_string(const protocol::AnchorReferral& referral, const NodeId& own);

// The default anchor is in reach when linked, or reported in N2 or N3.
bool default_anchor_in_reach(bool linked, std::size_t n2_reporters, std::size_t n3_reporters);

// The sessions an anchor pass registers with after its mesh links: every
// session peer, in order, not registered over a mesh link in this pass.
std::vector<NodeId> sessions_to_register(const std::vector<NodeId>& sessions, const std::set<NodeId>& registered);

}  // namespace nimbrel::node
