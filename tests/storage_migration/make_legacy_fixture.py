#!/usr/bin/env python3
"""Builds legacy_v0.db: an identity database as the node wrote it before the
schema was versioned, for the upgrade test beside this script.

The layout is the earliest one: posts without attachments, visibility or
intent, follows without a visibility, and peers, profiles, reactions,
comments, group keys and social routes without any later column, so that every
column step of the upgrade runs on it. Blobs have their first layout without a
post id, file holders live in the four up/downstream tables, delete records
are keyed by post id alone, and the file is at user_version 0 (the version of
every file from before versioning) with network state in the neighbour and
mesh tables.

Ids follow tests/storage/ids.hpp: 31 bytes of n and a tag byte per kind.
Run from anywhere: python3 tests/storage_migration/make_legacy_fixture.py
"""
import os
import sqlite3

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "legacy_v0.db")


def make_id(n, tag):
    return bytes([n] * 31 + [tag])


def node(n):
    return make_id(n, 0xA0)


def post(n):
    return make_id(n, 0xB0)


def blob(n):
    return make_id(n, 0xC0)


def group(n):
    return make_id(n, 0xD0)


SCHEMA = """
CREATE TABLE posts (
    id BLOB PRIMARY KEY,
    author BLOB NOT NULL,
    content TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL
);
CREATE TABLE peers (
    node_id BLOB PRIMARY KEY,
    last_seen INTEGER NOT NULL
);
CREATE TABLE follows (
    node_id BLOB PRIMARY KEY
);
CREATE TABLE deleted_posts (
    post_id BLOB PRIMARY KEY,
    author BLOB NOT NULL,
    deleted_at INTEGER NOT NULL,
    signature BLOB NOT NULL
);
CREATE TABLE profiles (
    node_id BLOB PRIMARY KEY,
    display_name TEXT NOT NULL,
    bio TEXT NOT NULL DEFAULT '',
    updated_at INTEGER NOT NULL
);
CREATE TABLE circles (
    name TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL
);
CREATE TABLE circle_members (
    circle_name TEXT NOT NULL,
    node_id BLOB NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (circle_name, node_id)
);
CREATE TABLE reachable_n2 (
    reporter_node_id BLOB NOT NULL,
    reachable_node_id BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (reporter_node_id, reachable_node_id)
);
CREATE TABLE reachable_n3 (
    reporter_node_id BLOB NOT NULL,
    reachable_node_id BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (reporter_node_id, reachable_node_id)
);
CREATE TABLE mesh_peers (
    node_id BLOB NOT NULL PRIMARY KEY,
    slot_kind TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    connected_at INTEGER NOT NULL,
    last_diff_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE social_routes (
    node_id BLOB NOT NULL PRIMARY KEY,
    addresses TEXT NOT NULL DEFAULT '[]',
    peer_addresses TEXT NOT NULL DEFAULT '[]',
    relation TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'online',
    last_connected_ms INTEGER NOT NULL DEFAULT 0,
    last_seen_ms INTEGER NOT NULL DEFAULT 0,
    reach_method TEXT NOT NULL DEFAULT 'direct'
);
CREATE TABLE blobs (
    cid BLOB PRIMARY KEY,
    size_bytes INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    stored_at INTEGER NOT NULL
);
CREATE TABLE group_keys (
    group_id BLOB PRIMARY KEY,
    circle_name TEXT NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 1,
    group_public_key BLOB NOT NULL,
    group_seed BLOB,
    admin BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE reactions (
    reactor BLOB NOT NULL,
    post_id BLOB NOT NULL,
    emoji TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    encrypted_payload TEXT,
    PRIMARY KEY (reactor, post_id, emoji)
);
CREATE TABLE comments (
    author BLOB NOT NULL,
    post_id BLOB NOT NULL,
    content TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    signature BLOB NOT NULL,
    PRIMARY KEY (author, post_id, timestamp_ms)
);
CREATE TABLE post_upstream (post_id BLOB NOT NULL, peer_node_id BLOB NOT NULL, PRIMARY KEY (post_id, peer_node_id));
CREATE TABLE post_downstream (post_id BLOB NOT NULL, peer_node_id BLOB NOT NULL, PRIMARY KEY (post_id, peer_node_id));
CREATE TABLE blob_upstream (
    cid BLOB NOT NULL,
    source_node_id BLOB NOT NULL,
    source_addresses TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (cid, source_node_id)
);
CREATE TABLE blob_downstream (
    cid BLOB NOT NULL,
    peer_node_id BLOB NOT NULL,
    peer_addresses TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (cid, peer_node_id)
);
CREATE TABLE audience (node_id BLOB PRIMARY KEY, status TEXT NOT NULL);
CREATE TABLE persistent_peers (node_id BLOB PRIMARY KEY, addresses TEXT NOT NULL DEFAULT '[]');
CREATE TABLE routing_peers (node_id BLOB PRIMARY KEY, added_at INTEGER NOT NULL);
"""


def main():
    if os.path.exists(OUT):
        os.remove(OUT)
    db = sqlite3.connect(OUT)
    db.executescript(SCHEMA)

    posts = [
        # id, author, content, timestamp_ms
        (post(1), node(1), "hello", 1000),
        (post(2), node(1), "second", 2000),
        (post(3), node(1), "third", 3000),
        (post(4), node(2), "fourth", 4000),
    ]
    db.executemany("INSERT INTO posts VALUES (?, ?, ?, ?)", posts)
    # A stranger's record for a post not held, from when one record per post was kept.
    db.execute("INSERT INTO deleted_posts VALUES (?, ?, 4500, ?)", (post(9), node(66), bytes([6] * 64)))

    db.executemany("INSERT INTO peers VALUES (?, ?)", [(node(1), 1111), (node(2), 2222)])
    db.execute("INSERT INTO follows VALUES (?)", (node(2),))
    db.execute("INSERT INTO profiles VALUES (?, 'Bob', 'likes boats', 3333)", (node(2),))
    db.execute("INSERT INTO circles VALUES ('friends', 500)")
    db.executemany("INSERT INTO circle_members VALUES ('friends', ?, 600)", [(node(31),), (node(32),)])
    db.execute("INSERT INTO group_keys VALUES (?, 'friends', 1, ?, NULL, ?, 700)",
               (group(1), bytes([9] * 32), node(1)))
    db.execute("INSERT INTO blobs VALUES (?, 10, 'image/png', 900)", (blob(1),))
    db.execute("INSERT INTO reactions VALUES (?, ?, '+1', 1500, NULL)", (node(2), post(1)))
    db.execute("INSERT INTO comments VALUES (?, ?, 'nice', 1600, ?)", (node(2), post(1), bytes([5] * 64)))
    db.execute("INSERT INTO social_routes (node_id, relation) VALUES (?, 'follow')", (node(2),))

    db.execute("INSERT INTO reachable_n2 VALUES (?, ?, 1)", (node(2), node(61)))
    db.execute("INSERT INTO reachable_n3 VALUES (?, ?, 1)", (node(2), node(62)))
    db.execute("INSERT INTO mesh_peers (node_id, slot_kind, connected_at) VALUES (?, 'wide', 1)", (node(2),))

    db.execute("INSERT INTO post_upstream VALUES (?, ?)", (post(1), node(41)))
    db.executemany("INSERT INTO post_downstream VALUES (?, ?)", [(post(1), node(41)), (post(1), node(42))])
    # Six holders of one post: the copy keeps them all, more than a touch would.
    db.executemany("INSERT INTO post_downstream VALUES (?, ?)", [(post(2), node(50 + i)) for i in range(1, 7)])
    db.execute("INSERT INTO blob_upstream VALUES (?, ?, ?)", (blob(1), node(41), '["10.0.0.1:4433"]'))
    db.execute("INSERT INTO blob_downstream VALUES (?, ?, '[]')", (blob(1), node(42)))

    db.execute("INSERT INTO audience VALUES (?, 'approved')", (node(2),))
    db.execute("INSERT INTO persistent_peers VALUES (?, '[]')", (node(2),))
    db.execute("INSERT INTO routing_peers VALUES (?, 1)", (node(2),))

    db.execute("PRAGMA user_version = 0")
    db.commit()
    db.execute("VACUUM")
    db.close()


if __name__ == "__main__":
    main()
