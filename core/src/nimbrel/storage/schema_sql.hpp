// The CREATE batch of the identity database: every table and the indexes whose
// columns every layout of the table has. Columns that older databases lack are
// appended afterwards by the migration steps, so a new database and an upgraded
// one end with the same columns in the same order.
#pragma once

namespace nimbrel::storage {

// This number does not drive the column steps, which look at the actual columns on every open. The
// data step in migrate_data compares against its own literal 2, so raising this constant neither
// adds a step nor repeats that one. A new data step needs its own version check there.
inline constexpr int kSchemaVersion = 2;

// Every statement uses IF NOT EXISTS, so the batch can run on each open: it adds missing tables
// and indexes and leaves existing ones as they are. A column added to a CREATE TABLE here
// therefore reaches new databases only; existing ones need a matching step in schema.cpp. An index
// may be listed here only if its columns exist in every older layout, since a missing column would
// fail the batch before migrate() could add it. That is why blobs(post_id) and
// group_keys(canonical_root_post_id) are indexed in migrate(), although new tables have both
// columns from the start.
inline constexpr const char* kCreateBatch = R"SQL(
CREATE TABLE IF NOT EXISTS posts (
    id BLOB PRIMARY KEY,
    author BLOB NOT NULL,
    content TEXT NOT NULL,
    attachments TEXT NOT NULL DEFAULT '[]',
    timestamp_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_posts_author ON posts(author);
CREATE INDEX IF NOT EXISTS idx_posts_timestamp ON posts(timestamp_ms DESC);
CREATE TABLE IF NOT EXISTS peers (
    node_id BLOB PRIMARY KEY,
    addresses TEXT NOT NULL DEFAULT '[]',
    last_seen INTEGER NOT NULL,
    introduced_by BLOB,
    is_anchor INTEGER NOT NULL DEFAULT 0,
    first_seen INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS follows (
    node_id BLOB PRIMARY KEY,
    visibility TEXT NOT NULL DEFAULT 'public'
);
CREATE TABLE IF NOT EXISTS profiles (
    node_id BLOB PRIMARY KEY,
    display_name TEXT NOT NULL,
    bio TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS circles (
    name TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS circle_members (
    circle_name TEXT NOT NULL,
    node_id BLOB NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (circle_name, node_id)
);
CREATE TABLE IF NOT EXISTS deleted_posts (
    post_id BLOB NOT NULL,
    author BLOB NOT NULL,
    deleted_at INTEGER NOT NULL,
    signature BLOB NOT NULL,
    PRIMARY KEY (post_id, author)
);
CREATE TABLE IF NOT EXISTS post_replicas (
    post_id BLOB NOT NULL,
    node_id BLOB NOT NULL,
    last_confirmed_ms INTEGER NOT NULL,
    PRIMARY KEY (post_id, node_id)
);
CREATE TABLE IF NOT EXISTS peer_neighbors (
    peer_id BLOB NOT NULL,
    neighbor_id BLOB NOT NULL,
    is_anchor INTEGER NOT NULL DEFAULT 0,
    reported_at INTEGER NOT NULL,
    PRIMARY KEY (peer_id, neighbor_id)
);
CREATE INDEX IF NOT EXISTS idx_peer_neighbors_neighbor ON peer_neighbors(neighbor_id);
CREATE TABLE IF NOT EXISTS worm_cooldowns (
    target_id BLOB PRIMARY KEY,
    failed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS reachable_n2 (
    reporter_node_id BLOB NOT NULL,
    reachable_node_id BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (reporter_node_id, reachable_node_id)
);
CREATE INDEX IF NOT EXISTS idx_n2_reachable ON reachable_n2(reachable_node_id);
CREATE TABLE IF NOT EXISTS reachable_n3 (
    reporter_node_id BLOB NOT NULL,
    reachable_node_id BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (reporter_node_id, reachable_node_id)
);
CREATE INDEX IF NOT EXISTS idx_n3_reachable ON reachable_n3(reachable_node_id);
CREATE TABLE IF NOT EXISTS mesh_peers (
    node_id BLOB NOT NULL PRIMARY KEY,
    slot_kind TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    connected_at INTEGER NOT NULL,
    last_diff_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS social_routes (
    node_id BLOB NOT NULL PRIMARY KEY,
    addresses TEXT NOT NULL DEFAULT '[]',
    peer_addresses TEXT NOT NULL DEFAULT '[]',
    relation TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'online',
    last_connected_ms INTEGER NOT NULL DEFAULT 0,
    last_seen_ms INTEGER NOT NULL DEFAULT 0,
    reach_method TEXT NOT NULL DEFAULT 'direct'
);
CREATE TABLE IF NOT EXISTS reconnect_watchers (
    target_node_id BLOB NOT NULL,
    watcher_node_id BLOB NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (target_node_id, watcher_node_id)
);
CREATE TABLE IF NOT EXISTS blobs (
    cid BLOB PRIMARY KEY,
    post_id BLOB NOT NULL,
    author BLOB NOT NULL,
    size_bytes INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    stored_at INTEGER NOT NULL,
    last_accessed_at INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS cdn_manifests (
    cid BLOB PRIMARY KEY,
    manifest_json TEXT NOT NULL,
    author BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cdn_manifests_author ON cdn_manifests(author);
CREATE TABLE IF NOT EXISTS group_keys (
    group_id BLOB PRIMARY KEY,
    circle_name TEXT NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 1,
    group_public_key BLOB NOT NULL,
    group_seed BLOB,
    admin BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    canonical_root_post_id BLOB
);
CREATE INDEX IF NOT EXISTS idx_group_keys_circle ON group_keys(circle_name);
CREATE TABLE IF NOT EXISTS group_member_keys (
    group_id BLOB NOT NULL,
    member BLOB NOT NULL,
    epoch INTEGER NOT NULL,
    wrapped_group_key BLOB NOT NULL,
    PRIMARY KEY (group_id, member, epoch)
);
CREATE TABLE IF NOT EXISTS group_seeds (
    group_id BLOB NOT NULL,
    epoch INTEGER NOT NULL,
    group_seed BLOB NOT NULL,
    PRIMARY KEY (group_id, epoch)
);
CREATE TABLE IF NOT EXISTS relay_cooldowns (
    target_id BLOB PRIMARY KEY,
    failed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS preferred_peers (
    node_id BLOB PRIMARY KEY,
    agreed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS circle_profiles (
    author BLOB NOT NULL,
    circle_name TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    bio TEXT NOT NULL DEFAULT '',
    avatar_cid BLOB,
    updated_at INTEGER NOT NULL,
    encrypted_payload TEXT,
    wrapped_cek BLOB,
    group_id BLOB,
    epoch INTEGER,
    PRIMARY KEY (author, circle_name)
);
CREATE TABLE IF NOT EXISTS known_anchors (
    node_id BLOB NOT NULL PRIMARY KEY,
    addresses TEXT NOT NULL DEFAULT '[]',
    last_seen_ms INTEGER NOT NULL,
    success_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS blob_headers (
    post_id BLOB PRIMARY KEY,
    author BLOB NOT NULL,
    header_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS reactions (
    reactor BLOB NOT NULL,
    post_id BLOB NOT NULL,
    emoji TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    encrypted_payload TEXT,
    PRIMARY KEY (reactor, post_id, emoji)
);
CREATE INDEX IF NOT EXISTS idx_reactions_post ON reactions(post_id);
CREATE TABLE IF NOT EXISTS comments (
    author BLOB NOT NULL,
    post_id BLOB NOT NULL,
    content TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    signature BLOB NOT NULL,
    ref_post_id BLOB,
    PRIMARY KEY (author, post_id, timestamp_ms)
);
CREATE INDEX IF NOT EXISTS idx_comments_post ON comments(post_id);
CREATE TABLE IF NOT EXISTS comment_policies (
    post_id BLOB PRIMARY KEY,
    policy_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS thread_meta (
    post_id BLOB PRIMARY KEY,
    parent_post_id BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_thread_meta_parent ON thread_meta(parent_post_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS post_hosts (
    post_id BLOB NOT NULL,
    host TEXT NOT NULL,
    last_seen_ms INTEGER NOT NULL,
    PRIMARY KEY (post_id, host)
);
CREATE TABLE IF NOT EXISTS seen_engagement (
    post_id BLOB PRIMARY KEY,
    seen_react_count INTEGER NOT NULL DEFAULT 0,
    seen_comment_count INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS seen_messages (
    partner_id BLOB PRIMARY KEY,
    last_read_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS file_holders (
    file_id BLOB NOT NULL,
    peer_id BLOB NOT NULL,
    peer_addresses TEXT NOT NULL DEFAULT '[]',
    last_interaction_ms INTEGER NOT NULL,
    direction TEXT NOT NULL,
    PRIMARY KEY (file_id, peer_id)
);
CREATE INDEX IF NOT EXISTS idx_file_holders_recency ON file_holders(file_id, last_interaction_ms DESC);
CREATE TABLE IF NOT EXISTS post_recipients (
    post_id BLOB NOT NULL,
    recipient BLOB NOT NULL,
    PRIMARY KEY (post_id, recipient)
);
CREATE INDEX IF NOT EXISTS idx_post_recipients_recipient ON post_recipients(recipient);
CREATE TABLE IF NOT EXISTS posting_identities (
    node_id BLOB PRIMARY KEY,
    secret_seed BLOB NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
-- The posting identity a followed node's public posts come from: a node
-- named by its network id posts as its default persona, which its own pulls
-- reveal. One row per followed node; it goes with the follow.
CREATE TABLE IF NOT EXISTS followed_personas (
    node_id BLOB PRIMARY KEY,
    persona_id BLOB NOT NULL,
    recorded_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_followed_personas_persona ON followed_personas(persona_id);
-- The slot upkeep prunes neighbour reports and reconnect watchers by age on
-- every cycle; these let it find the stale rows without reading every row.
CREATE INDEX IF NOT EXISTS idx_n2_updated ON reachable_n2(updated_at);
CREATE INDEX IF NOT EXISTS idx_n3_updated ON reachable_n3(updated_at);
CREATE INDEX IF NOT EXISTS idx_reconnect_watchers_added ON reconnect_watchers(added_at);
)SQL";

}  // namespace nimbrel::storage
