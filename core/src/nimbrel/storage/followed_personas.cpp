// Rows of followed_personas, and the followed-author queries over follows
// and it together.
#include "nimbrel/storage/followed_personas.hpp"

#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// Links a followed node to the persona recorded for it, and answers who counts as followed from
// follows and followed_personas together. record_followed_persona writes the link, and the queries
// read it joined to follows, so a persona row takes effect only while its node is followed. No
// state is kept outside the database passed in. read_ids expects the id in column 0 and gives an
// empty list for no rows.
std::vector<types::NodeId> read_ids(Stmt& st) {
    std::vector<types::NodeId> out;
    while (st.step()) out.push_back(blob_to_nodeid(st.blob_view(0)));
    return out;
}

}  // namespace

// The recorded persona is read before the write because the result depends on the old value: none
// gives Recorded, a different one gives Changed.
PersonaRecord record_followed_persona(Db& db, const types::NodeId& node, const types::NodeId& persona) {
    {
        auto st = db.prepare("SELECT 1 FROM follows WHERE node_id = ?1");
        st.bind(1, node);
        if (!st.step()) return PersonaRecord::Unchanged;
    }
    const auto known = get_followed_persona(db, node);
    // The same persona returns before the write, so recorded_ms, which node_of_followed_persona
    // orders by, keeps its earlier value.
    if (known && *known == persona) return PersonaRecord::Unchanged;
    auto st = db.prepare(
        "INSERT OR REPLACE INTO followed_personas (node_id, persona_id, recorded_ms) VALUES (?1, ?2, ?3)");
    st.bind_all(node, persona, db.now_ms());
    st.exec();
    return known ? PersonaRecord::Changed : PersonaRecord::Recorded;
}

std::optional<types::NodeId> get_followed_persona(Db& db, const types::NodeId& node) {
    auto st = db.prepare(
        "SELECT fp.persona_id FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id "
        "WHERE fp.node_id = ?1");
    st.bind(1, node);
    if (!st.step()) return std::nullopt;
    return blob_to_nodeid(st.blob_view(0));
}

std::optional<types::NodeId> node_of_followed_persona(Db& db, const types::NodeId& persona) {
    // Two nodes may share a persona, and the latest record wins. Recorded for A at 100 and for B
    // at 200, the answer is B.
    auto st = db.prepare(
        "SELECT fp.node_id FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id "
        "WHERE fp.persona_id = ?1 ORDER BY fp.recorded_ms DESC LIMIT 1");
    st.bind(1, persona);
    if (!st.step()) return std::nullopt;
    return blob_to_nodeid(st.blob_view(0));
}

std::vector<std::pair<types::NodeId, types::NodeId>> list_followed_personas(Db& db) {
    std::vector<std::pair<types::NodeId, types::NodeId>> out;
    auto st = db.prepare(
        "SELECT fp.node_id, fp.persona_id FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id");
    while (st.step()) out.emplace_back(blob_to_nodeid(st.blob_view(0)), blob_to_nodeid(st.blob_view(1)));
    return out;
}

bool is_followed_author(Db& db, const types::NodeId& author) {
    auto st = db.prepare(
        "SELECT 1 FROM follows WHERE node_id = ?1 UNION ALL "
        "SELECT 1 FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id WHERE fp.persona_id = ?1 "
        "LIMIT 1");
    st.bind(1, author);
    return st.step();
}

std::vector<types::NodeId> list_followed_authors(Db& db) {
    // UNION drops duplicates: following A and P, with P also the persona of A, gives A and P once
    // each.
    auto st = db.prepare(
        "SELECT node_id FROM follows UNION "
        "SELECT fp.persona_id FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id");
    return read_ids(st);
}

std::vector<types::NodeId> list_public_followed_authors(Db& db) {
    auto st = db.prepare(
        "SELECT node_id FROM follows WHERE visibility = 'public' UNION "
        "SELECT fp.persona_id FROM followed_personas fp JOIN follows f ON f.node_id = fp.node_id "
        "WHERE f.visibility = 'public'");
    return read_ids(st);
}

}  // namespace nimbrel::storage
