// Hosts serving posts over HTTP.
#include "nimbrel/storage/post_hosts.hpp"

namespace nimbrel::storage {

namespace {
// 30 minutes in milliseconds: 30 * 60 * 1000.
constexpr std::int64_t kHostFreshMs = 1'800'000;
}

void PostHostStore::upsert_post_host(const types::PostId& id, const AddressParts& address) {
    auto st = db_.prepare(
        "INSERT INTO post_hosts (post_id, host, last_seen_ms) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(post_id, host) DO UPDATE SET last_seen_ms = excluded.last_seen_ms");
    st.bind_all(id, address_text(address), db_.now_ms());
    st.exec();
}

std::vector<AddressParts> PostHostStore::get_post_hosts(const types::PostId& id) {
    std::vector<AddressParts> out;
    auto st = db_.prepare(
        "SELECT host FROM post_hosts WHERE post_id = ?1 AND last_seen_ms > ?2 "
        "ORDER BY last_seen_ms DESC LIMIT 10");
    // The cast comes before the subtraction so that an early clock gives a negative bound instead
    // of wrapping: 1,000,000 becomes -800,000. A host seen exactly 30 minutes ago is left out.
    st.bind_all(id, static_cast<std::int64_t>(db_.now_ms()) - kHostFreshMs);
    while (st.step()) {
        // The limit of 10 applies before rows are skipped, so fewer may be returned.
        if (st.type(0) != SQLITE_TEXT) continue;
        if (auto address = parse_address_text(st.text(0))) out.push_back(*address);
    }
    return out;
}

}  // namespace nimbrel::storage
