/*
 * Selects stored posts by author, reader or group encryption and passes each one, decoded, to the
 * caller's visitor. Every query starts with the same column list, so one row reader serves them
 * all by position. Control stays in the stepping loop until the rows run out, and the visitor runs
 * between steps while the statement is still open.
 */
#include "nimbrel/storage/pull_queries.hpp"

#include <limits>

#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/post_store.hpp"

namespace nimbrel::storage {

namespace {

// read_row relies on this order: 0 is the id, 1 to 4 are what read_post_columns expects, then
// visibility and intent. Extra columns go after these, from 7 on.
constexpr const char* kColumns =
    "p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility, p.visibility_intent";

PulledPost read_row(const Stmt& st) {
    PulledPost row;
    row.item.id = blob_to_postid(st.blob_view(0));
    row.item.post = read_post_columns(st, 1);
    row.item.visibility = read_visibility(st.text(5));
    row.intent_json = st.opt_text(6);
    return row;
}

void step_all(Stmt& st, const PulledPostVisitor& visit) {
    while (st.step()) visit(read_row(st));
}

// Rows whose node id in column `col` is wanted; a malformed id is not.
void step_wanted(Stmt& st, int col, const std::function<bool(const types::NodeId&)>& wanted,
                 const PulledPostVisitor& visit) {
    while (st.step()) {
        const auto id = blob_to_id32(st.blob_view(col));
        if (!id || !wanted(types::NodeId(*id))) continue;
        visit(read_row(st));
    }
}

}  // namespace

void visit_posts_by_author(Db& db, const types::NodeId& author, std::optional<std::uint64_t> after_ms,
                           const PulledPostVisitor& visit) {
    // With a bound of 1000, a stored 1001 passes and 1000 does not; a time of 2^63 is stored as
    // the lowest negative number and passes through the second test.
    if (after_ms && *after_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Times are stored as their signed reinterpretation: those past 2^63
        // read as negative and are above every bound that fits.
        auto st = db.prepare(std::string("SELECT ") + kColumns +
                             " FROM posts p WHERE p.author = ?1 AND (p.timestamp_ms > ?2 OR p.timestamp_ms < 0)");
        st.bind_all(author, static_cast<std::int64_t>(*after_ms));
        step_all(st, visit);
        return;
    }
    // The bound itself turns negative here, so without the "< 0" test every ordinary time would
    // pass. Among negatives the order holds: 2^63 + 6 is still above 2^63 + 5.
    if (after_ms) {
        auto st = db.prepare(std::string("SELECT ") + kColumns +
                             " FROM posts p WHERE p.author = ?1 AND p.timestamp_ms < 0 AND p.timestamp_ms > ?2");
        st.bind_all(author, static_cast<std::int64_t>(*after_ms));
        step_all(st, visit);
        return;
    }
    auto st = db.prepare(std::string("SELECT ") + kColumns + " FROM posts p WHERE p.author = ?1");
    st.bind(1, author);
    step_all(st, visit);
}

void visit_posts_for_reader(Db& db, const types::NodeId& reader, const PulledPostVisitor& visit) {
    auto st = db.prepare(std::string("SELECT ") + kColumns +
                         " FROM post_recipients r JOIN posts p ON p.id = r.post_id WHERE r.recipient = ?1");
    st.bind(1, reader);
    step_all(st, visit);
}

void visit_posts_by_any_author(Db& db, const std::function<bool(const types::NodeId&)>& wanted,
                               const PulledPostVisitor& visit) {
    auto st = db.prepare(std::string("SELECT ") + kColumns + " FROM posts p");
    step_wanted(st, 1, wanted, visit);
}

void visit_posts_for_any_reader(Db& db, const std::function<bool(const types::NodeId&)>& wanted,
                                const PulledPostVisitor& visit) {
    auto st = db.prepare(std::string("SELECT ") + kColumns +
                         ", r.recipient FROM post_recipients r JOIN posts p ON p.id = r.post_id");
    // Column 7 is r.recipient, the first after the seven shared columns.
    step_wanted(st, 7, wanted, visit);
}

void visit_group_posts(Db& db, const PulledPostVisitor& visit) {
    // The compared prefix is exactly 18 characters long, so the length and the literal must change
    // together.
    auto st = db.prepare(std::string("SELECT ") + kColumns +
                         " FROM posts p WHERE substr(p.visibility, 1, 18) = '{\"GroupEncrypted\":'");
    step_all(st, visit);
}

}  // namespace nimbrel::storage
