// Follow rows. Every list fails whole on a malformed id rather than skipping
// it, so a damaged row is noticed instead of silently unfollowed.
#include "nimbrel/storage/follows.hpp"

#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// Keeps the follow rows and answers who is followed, how openly, and when each was last synced. A
// follow starts with add_follow or add_follow_with_visibility, update_follow_last_sync then sets
// its sync time, and get_stale_follows compares that time with the database's clock. The methods
// share no state but the database. read_ids expects the id in column 0 and backs the lists that
// return ids alone.
std::vector<types::NodeId> read_ids(Stmt& st) {
    std::vector<types::NodeId> out;
    while (st.step()) out.push_back(blob_to_nodeid(st.blob_view(0)));
    return out;
}

}  // namespace

void FollowStore::add_follow(const types::NodeId& node_id) {
    db_.prepare("INSERT OR IGNORE INTO follows (node_id, visibility) VALUES (?1, 'public')").bind(1, node_id).exec();
}

void FollowStore::add_follow_with_visibility(const types::NodeId& node_id, types::FollowVisibility visibility) {
    auto st = db_.prepare("INSERT OR REPLACE INTO follows (node_id, visibility) VALUES (?1, ?2)");
    st.bind_all(node_id, types::to_text(visibility));
    st.exec();
}

void FollowStore::remove_follow(const types::NodeId& node_id) {
    db_.prepare("DELETE FROM follows WHERE node_id = ?1").bind(1, node_id).exec();
    // The persona recorded for the node goes with the follow.
    db_.prepare("DELETE FROM followed_personas WHERE node_id = ?1").bind(1, node_id).exec();
}

// Tells of a direct follow at any visibility; personas are not looked up here, as
// is_followed_author does.
bool FollowStore::is_following(const types::NodeId& node_id) {
    auto st = db_.prepare("SELECT 1 FROM follows WHERE node_id = ?1");
    st.bind(1, node_id);
    return st.step();
}

std::vector<types::NodeId> FollowStore::list_follows() {
    auto st = db_.prepare("SELECT node_id FROM follows");
    return read_ids(st);
}

std::vector<types::NodeId> FollowStore::list_public_follows() {
    auto st = db_.prepare("SELECT node_id FROM follows WHERE visibility = 'public'");
    return read_ids(st);
}

std::vector<types::NodeId> FollowStore::get_stale_follows(std::uint64_t max_age_ms) {
    const std::uint64_t now = db_.now_ms();
    // The subtraction is unsigned, so an age above now is cut to 0 instead of wrapping to a huge
    // cutoff. With now 1000 and age 300 the cutoff is 700: a sync at 699 is stale, one at 700 is
    // not.
    const std::uint64_t cutoff = max_age_ms > now ? 0 : now - max_age_ms;
    auto st = db_.prepare("SELECT node_id FROM follows WHERE last_sync_ms < ?1");
    st.bind(1, cutoff);
    return read_ids(st);
}

std::vector<std::pair<types::NodeId, std::uint64_t>> FollowStore::get_follows_with_last_sync() {
    std::vector<std::pair<types::NodeId, std::uint64_t>> out;
    auto st = db_.prepare("SELECT node_id, last_sync_ms FROM follows");
    while (st.step()) out.emplace_back(blob_to_nodeid(st.blob_view(0)), st.u64(1));
    return out;
}

void FollowStore::update_follow_last_sync(const types::NodeId& node_id, std::uint64_t time_ms) {
    // Times are not compared, so an earlier one overwrites a later one.
    auto st = db_.prepare("UPDATE follows SET last_sync_ms = ?2 WHERE node_id = ?1");
    st.bind_all(node_id, time_ms);
    st.exec();
}

}  // namespace nimbrel::storage
