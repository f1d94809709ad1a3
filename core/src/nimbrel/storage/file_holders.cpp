// File holders: the upsert with its direction and address rules, the cap of five.
#include "nimbrel/storage/file_holders.hpp"

#include <algorithm>
#include <limits>

#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/net_codec.hpp"

namespace nimbrel::storage {

namespace {
// The cap is enforced on write in touch_one. The LIMIT in get_file_holders repeats the number as a
// literal, so the two have to change together.
constexpr int kHoldersPerFile = 5;
}

// These words are what the direction column stores, and the upsert in touch_one writes 'both' as a
// literal. Renaming one here means changing that SQL, parse_holder_direction and the stored rows
// too.
std::string_view to_text(HolderDirection direction) {
    switch (direction) {
        case HolderDirection::Sent: return "sent";
        case HolderDirection::Received: return "received";
        case HolderDirection::Both: return "both";
    }
    return "both";
}

std::optional<HolderDirection> parse_holder_direction(std::string_view text) {
    if (text == "sent") return HolderDirection::Sent;
    if (text == "received") return HolderDirection::Received;
    if (text == "both") return HolderDirection::Both;
    return std::nullopt;
}

void FileHolderStore::touch_file_holder(const types::Id32& file_id, const types::NodeId& peer,
                                        const std::vector<std::string>& addresses, HolderDirection direction) {
    const std::string addresses_json = net::string_array_json(addresses);
    const std::uint64_t now = db_.now_ms();
    // The transaction joins the upsert and the trim in touch_one, so a failure between them cannot
    // leave a file with more holders than the cap.
    db_.transaction([&] { touch_one(file_id, peer, addresses_json, now, direction); });
}

void FileHolderStore::touch_file_holders(const std::vector<types::Id32>& file_ids, const types::NodeId& peer,
                                         const std::vector<std::string>& addresses, HolderDirection direction) {
    if (file_ids.empty()) return;
    const std::string addresses_json = net::string_array_json(addresses);
    const std::uint64_t now = db_.now_ms();
    // One transaction covers the whole list: either every file records the peer or none does. All
    // rows share one time and one encoded address list, and a file id given twice just updates its
    // row again.
    db_.transaction([&] {
        for (const auto& file_id : file_ids) touch_one(file_id, peer, addresses_json, now, direction);
    });
}

void FileHolderStore::touch_one(const types::Id32& file_id, const types::NodeId& peer,
                                const std::string& addresses_json, std::uint64_t now, HolderDirection direction) {
    // An empty address list encodes as "[]", two characters, so the length test keeps the known
    // addresses when a touch brings none. The direction only widens: sent then received becomes
    // both, and a later sent leaves it at both because the two differ.
    db_.prepare(
           "INSERT INTO file_holders (file_id, peer_id, peer_addresses, last_interaction_ms, direction) "
           "VALUES (?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(file_id, peer_id) DO UPDATE SET "
           "peer_addresses = CASE WHEN length(excluded.peer_addresses) > 2 "
           "THEN excluded.peer_addresses ELSE file_holders.peer_addresses END, "
           "last_interaction_ms = excluded.last_interaction_ms, "
           "direction = CASE WHEN file_holders.direction = excluded.direction "
           "THEN file_holders.direction ELSE 'both' END")
        .bind_all(file_id, peer, addresses_json, now, to_text(direction))
        .exec();
    // The holder just touched always stays, even when others carry the same
    // time or one from a clock that has since gone back; the four most
    // recent others stay beside it.
    db_.prepare(
           "DELETE FROM file_holders WHERE file_id = ?1 AND peer_id != ?2 AND peer_id NOT IN ("
           "SELECT peer_id FROM file_holders WHERE file_id = ?1 AND peer_id != ?2 "
           "ORDER BY last_interaction_ms DESC LIMIT ?3)")
        .bind_all(file_id, peer, kHoldersPerFile - 1)
        .exec();
}

// Returns the most recently touched holders first. The limit is applied before malformed peer ids
// are skipped, so a bad row shortens the list and is not replaced by another.
std::vector<FileHolder> FileHolderStore::get_file_holders(const types::Id32& file_id) {
    auto st = db_.prepare(
        "SELECT peer_id, peer_addresses FROM file_holders WHERE file_id = ?1 "
        "ORDER BY last_interaction_ms DESC LIMIT 5");
    st.bind(1, file_id);
    std::vector<FileHolder> out;
    while (st.step()) {
        auto peer = blob_to_id32(st.blob_view(0));
        std::string addresses = st.text(1);
        if (!peer) continue;
        // Unreadable address text still yields the holder, with an empty address list.
        out.push_back({*peer, net::read_string_array(addresses).value_or(std::vector<std::string>{})});
    }
    return out;
}

std::uint32_t FileHolderStore::get_file_holder_count(const types::Id32& file_id) {
    auto st = db_.prepare("SELECT COUNT(*) FROM file_holders WHERE file_id = ?1");
    st.bind(1, file_id);
    // COUNT(*) without grouping returns exactly one row, 0 for an unknown file, so the result of
    // the step needs no test.
    st.step();
    const std::int64_t n = st.int64(0);
    return static_cast<std::uint32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Removing a holder does not bring back one trimmed earlier, since trimming deletes the row; the
// place fills at the next touch by a new peer.
void FileHolderStore::remove_file_holder(const types::Id32& file_id, const types::NodeId& peer) {
    db_.prepare("DELETE FROM file_holders WHERE file_id = ?1 AND peer_id = ?2").bind_all(file_id, peer).exec();
}

void FileHolderStore::delete_file_holders(const types::Id32& file_id) {
    db_.prepare("DELETE FROM file_holders WHERE file_id = ?1").bind(1, file_id).exec();
}

}  // namespace nimbrel::storage
