/*
 * Keeps the rows of the peers table through prepared statements on one shared connection.
 * upsert_peer, add_peer and merge_peer_addresses can create a row; the setters are plain UPDATEs,
 * so they change nothing for an id that one of those three has not stored yet. Full records pass
 * through row_to_peer_record, which reads six columns by position, while the single-fact readers
 * select only their own columns. A malformed full record raises an error, but the single-fact
 * readers turn a missing row, an unexpected type or a failed query into a default.
 */
#include "nimbrel/storage/peers.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "nimbrel/storage/address_text.hpp"

namespace nimbrel::storage {

namespace {

// Both ends are included: 2147483647 fits and 2147483648 does not.
bool fits_i32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// The columns are read by position, so a SELECT feeding this function must keep their order; a
// column added in the middle would shift every later field.
PeerRecord row_to_peer_record(const Stmt& row) {
    PeerRecord record;
    record.node_id = net::read_node_id(row, 0);
    record.addresses = net::read_address_list(row.text(1));
    record.last_seen = row.int64(2);
    record.introduced_by = net::read_optional_node_id(row, 3);
    // The range is checked before the value becomes a flag, so a number wider than 32 bits is an
    // error and not simply true.
    auto anchor = row.int64(4);
    if (!fits_i32(anchor)) throw Error("Integral value out of range at index: 4, name: is_anchor");
    record.is_anchor = anchor != 0;
    record.first_seen = row.int64(5);
    return record;
}

// The comparison is case-sensitive, so "Public" gives Unknown just as an empty or unfamiliar text
// does.
NatType nat_type_from_text(std::string_view text) {
    if (text == "public") return NatType::Public;
    if (text == "easy") return NatType::Easy;
    if (text == "hard") return NatType::Hard;
    return NatType::Unknown;
}

NatMapping nat_mapping_from_text(std::string_view text) {
    if (text == "eim") return NatMapping::Eim;
    if (text == "edm") return NatMapping::Edm;
    return NatMapping::Unknown;
}

NatFiltering nat_filtering_from_text(std::string_view text) {
    if (text == "open") return NatFiltering::Open;
    if (text == "port_restricted") return NatFiltering::PortRestricted;
    return NatFiltering::Unknown;
}

void PeerStore::upsert_peer(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                            const std::optional<NodeId>& introduced_by, std::uint64_t now_ms) {
    // On insert ?3 fills both last_seen and first_seen, but the conflict branch leaves first_seen
    // alone: a peer stored at 1000 and again at 5000 keeps first_seen 1000 and gets last_seen
    // 5000. The address list is replaced as a whole. COALESCE keeps the first introducer recorded
    // and takes the new one only where none was stored.
    auto s = db_.prepare(
        "INSERT INTO peers (node_id, addresses, last_seen, introduced_by, first_seen) "
        "VALUES (?1, ?2, ?3, ?4, ?3) ON CONFLICT(node_id) DO UPDATE SET "
        "addresses = excluded.addresses, last_seen = excluded.last_seen, "
        "introduced_by = COALESCE(peers.introduced_by, ?4)");
    s.bind_all(node_id, net::address_list_json(addresses), now_ms, introduced_by);
    s.exec();
}

void PeerStore::add_peer(const NodeId& node_id, std::uint64_t now_ms) {
    // A new row starts with an empty JSON list, which the address readers can parse. A known peer
    // keeps its addresses and only its last_seen moves.
    auto s = db_.prepare(
        "INSERT INTO peers (node_id, addresses, last_seen, first_seen) VALUES (?1, '[]', ?2, ?2) "
        "ON CONFLICT(node_id) DO UPDATE SET last_seen = excluded.last_seen");
    s.bind_all(node_id, now_ms);
    s.exec();
}

void PeerStore::merge_peer_addresses(const NodeId& node_id, const std::vector<SocketAddr>& addresses,
                                     std::uint64_t now_ms) {
    // The read and the write run in one transaction, so that a write of the
    // same row through another connection between them is not lost.
    bool merged = db_.transaction([&] {
        // Stays empty both when there is no row and when its address column cannot be read.
        std::optional<std::string> stored;
        try {
            auto s = db_.prepare("SELECT addresses FROM peers WHERE node_id = ?1");
            s.bind(1, node_id);
            if (s.step()) stored = s.text(0);
        } catch (const Error&) {
            stored.reset();  // an unreadable list is replaced as a missing row would be
        }
        // False hands the work to upsert_peer below, which creates the row or overwrites the
        // unreadable list.
        if (!stored) return false;
        // Text that is not an array of strings counts as an empty list, so the merge goes on with
        // the new addresses alone.
        auto list = net::read_string_array(*stored).value_or(std::vector<std::string>{});
        for (const auto& address : addresses) {
            auto text = socket_addr_text(address);
            // Addresses are compared in their text form and new ones go to the end: a stored list
            // A, B merged with B, C becomes A, B, C. Since the list grows during the loop, a
            // repeat within the input is dropped too.
            if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
        }
        auto s = db_.prepare("UPDATE peers SET addresses = ?1, last_seen = ?2 WHERE node_id = ?3");
        s.bind_all(net::string_array_json(list), now_ms, node_id);
        s.exec();
        return true;
    });
    // No introducer is passed, and the upsert keeps one that is already stored.
    if (!merged) upsert_peer(node_id, addresses, std::nullopt, now_ms);
}

void PeerStore::set_peer_anchor(const NodeId& node_id, bool is_anchor) {
    auto s = db_.prepare("UPDATE peers SET is_anchor = ?1 WHERE node_id = ?2");
    s.bind_all(is_anchor, node_id);
    s.exec();
}

void PeerStore::set_wide_peer(const NodeId& node_id, bool is_wide) {
    auto s = db_.prepare("UPDATE peers SET is_wide_peer = ?1 WHERE node_id = ?2");
    s.bind_all(is_wide, node_id);
    s.exec();
}

// Touches every row, so marks set earlier with set_wide_peer are gone afterwards.
void PeerStore::clear_all_wide_peers() { db_.prepare("UPDATE peers SET is_wide_peer = 0").exec(); }

void PeerStore::set_peer_nat_type(const NodeId& node_id, NatType nat_type) {
    auto s = db_.prepare("UPDATE peers SET nat_type = ?1 WHERE node_id = ?2");
    // Stored as text because get_peer_nat_type reads it back through nat_type_from_text. The
    // spellings on both sides must agree, or the value comes back as Unknown.
    s.bind_all(std::string(types::to_text(nat_type)), node_id);
    s.exec();
}

void PeerStore::set_peer_nat_profile(const NodeId& node_id, const NatProfile& profile) {
    auto s = db_.prepare("UPDATE peers SET nat_mapping = ?1, nat_filtering = ?2 WHERE node_id = ?3");
    s.bind_all(std::string(types::to_text(profile.mapping)), std::string(types::to_text(profile.filtering)),
               node_id);
    s.exec();
}

void PeerStore::set_peer_http_info(const NodeId& node_id, bool http_capable,
                                   const std::optional<std::string>& http_addr) {
    // Both columns are written together, so a call without an address clears the one stored
    // before.
    auto s = db_.prepare("UPDATE peers SET http_capable = ?1, http_addr = ?2 WHERE node_id = ?3");
    s.bind_all(http_capable, http_addr, node_id);
    s.exec();
}

void PeerStore::set_peer_device_role(const NodeId& node_id, const std::optional<std::string>& device_role,
                                     std::optional<std::uint8_t> cache_pressure) {
    auto s = db_.prepare("UPDATE peers SET device_role = ?1, cache_pressure = ?2 WHERE node_id = ?3");
    s.bind(1, device_role);
    // The byte is widened to the integer type the binding takes. A missing pressure is written as
    // NULL, which get_peer_cache_pressure reads back as nothing; it does not keep the earlier
    // value.
    if (cache_pressure) {
        s.bind(2, static_cast<std::int64_t>(*cache_pressure));
    } else {
        s.bind(2, std::nullopt);
    }
    s.bind(3, node_id);
    s.exec();
}

std::optional<PeerRecord> PeerStore::get_peer_record(const NodeId& node_id) {
    auto s = db_.prepare(
        "SELECT node_id, addresses, last_seen, introduced_by, is_anchor, first_seen FROM peers WHERE node_id = ?1");
    s.bind(1, node_id);
    if (!s.step()) return std::nullopt;
    return row_to_peer_record(s);
}

// The SQL must select the six columns of row_to_peer_record in order. One malformed row makes the
// whole listing fail, as the error is not caught here.
std::vector<PeerRecord> PeerStore::list_records(std::string_view sql) {
    std::vector<PeerRecord> out;
    auto s = db_.prepare(sql);
    while (s.step()) out.push_back(row_to_peer_record(s));
    return out;
}

std::vector<PeerRecord> PeerStore::list_peer_records() {
    return list_records(
        "SELECT node_id, addresses, last_seen, introduced_by, is_anchor, first_seen FROM peers "
        "ORDER BY last_seen DESC");
}

std::vector<PeerRecord> PeerStore::list_anchor_peers() {
    return list_records(
        "SELECT node_id, addresses, last_seen, introduced_by, is_anchor, first_seen FROM peers "
        "WHERE is_anchor = 1 ORDER BY last_seen DESC");
}

std::vector<PeerRecord> PeerStore::list_wide_peers() {
    return list_records(
        "SELECT node_id, addresses, last_seen, introduced_by, is_anchor, first_seen FROM peers "
        "WHERE is_wide_peer = 1 ORDER BY last_seen DESC");
}

std::vector<NodeId> PeerStore::list_peers() {
    std::vector<NodeId> out;
    auto s = db_.prepare("SELECT node_id FROM peers ORDER BY last_seen DESC");
    while (s.step()) out.push_back(net::read_node_id(s, 0));
    return out;
}

bool PeerStore::has_peers() {
    // EXISTS stops at the first row; the answer equals "count above 0".
    auto s = db_.prepare("SELECT EXISTS (SELECT 1 FROM peers)");
    // EXISTS yields exactly one row, even for an empty table, so there is a value to read.
    s.step();
    return s.int64(0) != 0;
}

// The function is noexcept, so an escaping exception would end the process; the catch-all turns it
// into the default. The other fact readers below follow the same pattern.
bool PeerStore::is_peer_anchor(const NodeId& node_id) noexcept {
    try {
        auto s = db_.prepare("SELECT is_anchor FROM peers WHERE node_id = ?1");
        s.bind(1, node_id);
        if (!s.step() || s.type(0) != SQLITE_INTEGER) return false;
        return s.int64(0) != 0;
    } catch (...) {
        return false;
    }
}

NatType PeerStore::get_peer_nat_type(const NodeId& node_id) noexcept {
    try {
        auto s = db_.prepare("SELECT nat_type FROM peers WHERE node_id = ?1");
        s.bind(1, node_id);
        if (!s.step() || s.type(0) != SQLITE_TEXT) return NatType::Unknown;
        return nat_type_from_text(s.text(0));
    } catch (...) {
        return NatType::Unknown;
    }
}

NatProfile PeerStore::get_peer_nat_profile(const NodeId& node_id) noexcept {
    NatProfile profile{NatMapping::Unknown, NatFiltering::Unknown};
    try {
        auto s = db_.prepare("SELECT nat_mapping, nat_filtering FROM peers WHERE node_id = ?1");
        s.bind(1, node_id);
        if (!s.step()) return profile;
        // Each half falls back on its own: a NULL mapping beside the filtering text "open" gives
        // Unknown and Open.
        auto mapping = s.opt_text(0);
        auto filtering = s.opt_text(1);
        if (mapping) profile.mapping = nat_mapping_from_text(*mapping);
        if (filtering) profile.filtering = nat_filtering_from_text(*filtering);
        return profile;
    } catch (...) {
        // A fresh profile is returned so that a failure halfway does not leave one half filled in.
        return NatProfile{NatMapping::Unknown, NatFiltering::Unknown};
    }
}

std::optional<std::string> PeerStore::get_peer_device_role(const NodeId& node_id) noexcept {
    try {
        auto s = db_.prepare("SELECT device_role FROM peers WHERE node_id = ?1");
        s.bind(1, node_id);
        if (!s.step() || s.type(0) != SQLITE_TEXT) return std::nullopt;
        return s.text(0);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint8_t> PeerStore::get_peer_cache_pressure(const NodeId& node_id) noexcept {
    try {
        auto s = db_.prepare("SELECT cache_pressure FROM peers WHERE node_id = ?1");
        s.bind(1, node_id);
        if (!s.step() || s.type(0) != SQLITE_INTEGER) return std::nullopt;
        auto value = s.int64(0);
        if (!fits_i32(value)) return std::nullopt;
        // Only the low byte is kept. Values from 0 to 255, the range the setter writes, come back
        // unchanged, while a stored 300 would read as 44 and -1 as 255.
        return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xffU);
    } catch (...) {
        return std::nullopt;
    }
}

std::pair<bool, std::optional<std::string>> PeerStore::get_peer_http_info(const NodeId& node_id) noexcept {
    try {
        auto s = db_.prepare("SELECT http_capable, http_addr FROM peers WHERE node_id = ?1");
        s.bind(1, node_id);
        // The flag decides first: if it is not an integer, the address is not returned either. A
        // flag of 0 still comes with the stored address.
        if (!s.step() || s.type(0) != SQLITE_INTEGER) return {false, std::nullopt};
        auto addr = s.opt_text(1);
        return {s.int64(0) != 0, std::move(addr)};
    } catch (...) {
        return {false, std::nullopt};
    }
}

}  // namespace nimbrel::storage
