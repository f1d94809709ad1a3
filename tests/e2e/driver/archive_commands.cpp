// The test node's backup archive commands, each running the node's own export
// or import on the node's storage, blob store and blocking pool; and the two
// persona commands an archive scenario needs to set up and check a node.
//
//   {"cmd":"export","scope":"everything","out":"<folder>","part_bytes":n} -> {"files":[...],"posts":n,"blobs":n}
//   {"cmd":"import_summary","path":"<zip>"}      -> the summary's fields
//   {"cmd":"import_identity","path":"<zip>"}     -> {"node_id":"<hex>"}  (a node started with --data)
//   {"cmd":"import_public","path":"<zip>"}       -> {"answer":"Imported ..."}
//   {"cmd":"import_personas","path":"<zip>"}     -> {"answer":"Imported ..."}
//   {"cmd":"merge_key","path":"<zip>","key":"<hex>"} -> {"answer":"Merged ..."}
//   {"cmd":"add_persona","name":"..."}           -> {"node_id":"<hex>","seed":"<hex>"}
//   {"cmd":"personas"}                           -> {"default":"<hex>"|null,"personas":["<hex>",...],
//                                                   "seeds":{"<hex>":"<seed hex>",...}}
#include <string>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/export/export_data.hpp"
#include "nimbrel/import/merge.hpp"
#include "nimbrel/import/personas.hpp"
#include "nimbrel/import/public_posts.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

exports::ExportScope scope_arg(const json& cmd) {
    return nimbrel::json::read<exports::ExportScope>("\"" + text_arg(cmd, "scope", "everything") + "\"");
}

asio::awaitable<json> cmd_export(const NodeRef& node, const json& cmd) {
    exports::ExportLimits limits;
    if (cmd.contains("part_bytes")) limits.part_bytes = cmd.at("part_bytes").get<std::uint64_t>();
    auto exporting = exports::export_data({node->storage, node->blob_store, node->data_dir, node->node_id},
                                          scope_arg(cmd), text_arg(cmd, "out"), *node->blocking_pool, limits);
    auto r = co_await std::move(exporting);
    json files = json::array();
    for (const auto& f : r.files) files.push_back(f.string());
    co_return json{{"files", files}, {"posts", r.posts}, {"blobs", r.blobs}};
}

asio::awaitable<json> cmd_import_summary(const NodeRef& node, const json& cmd) {
    const std::string path = text_arg(cmd, "path");
    auto reading = node->blocking_pool->run([path] { return imports::read_import_summary(path); });
    auto s = co_await std::move(reading);
    co_return json::parse(nimbrel::json::write(s));
}

asio::awaitable<json> cmd_import_identity(const NodeRef& node, const json& cmd) {
    // The data folder of a node started with --data: <data>/identities/<id>.
    const auto base = node->data_dir.parent_path().parent_path();
    const std::string path = text_arg(cmd, "path");
    auto writing = node->blocking_pool->run([path, base] { return imports::import_as_identity(path, base); });
    auto id = co_await std::move(writing);
    co_return json{{"node_id", id}};
}

asio::awaitable<json> cmd_import_public(const NodeRef& node, const json& cmd) {
    auto importing = imports::import_public_posts(text_arg(cmd, "path"), node->storage, node->blob_store,
                                                  node->node_id, *node->blocking_pool);
    std::string answer = co_await std::move(importing);
    co_return json{{"answer", answer}};
}

asio::awaitable<json> cmd_import_personas(const NodeRef& node, const json& cmd) {
    auto importing = imports::import_as_personas(text_arg(cmd, "path"), node->storage, node->blob_store,
                                                 node->node_id, *node->blocking_pool);
    std::string answer = co_await std::move(importing);
    co_return json{{"answer", answer}};
}

asio::awaitable<json> cmd_merge_key(const NodeRef& node, const json& cmd) {
    auto merging = imports::merge_with_key(text_arg(cmd, "path"), text_arg(cmd, "key"), node->default_posting_id,
                                           node->storage, node->blob_store, *node->blocking_pool);
    std::string answer = co_await std::move(merging);
    co_return json{{"answer", answer}};
}

asio::awaitable<json> cmd_add_persona(const NodeRef& node, const json& cmd) {
    types::PostingIdentity p;
    crypto::random_fill(p.secret_seed);
    p.node_id = crypto::public_key_from_seed(p.secret_seed);
    p.display_name = text_arg(cmd, "name");
    p.created_at = node->clock->now_ms();
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    db->upsert_posting_identity(p);
    co_return json{{"node_id", hex(p.node_id)}, {"seed", util::hex_encode(p.secret_seed)}};
}

asio::awaitable<json> cmd_personas(const NodeRef& node, const json&) {
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    json list = json::array();
    json seeds = json::object();
    for (auto& p : db->list_posting_identities()) {
        list.push_back(hex(p.node_id));
        seeds[hex(p.node_id)] = util::hex_encode(p.secret_seed);
        crypto::wipe(p.secret_seed);
    }
    const auto d = db->get_default_posting_id();
    co_return json{{"default", d ? json(hex(*d)) : json(nullptr)}, {"personas", list}, {"seeds", seeds}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("export", cmd_export);
    table.add("import_summary", cmd_import_summary);
    table.add("import_identity", cmd_import_identity);
    table.add("import_public", cmd_import_public);
    table.add("import_personas", cmd_import_personas);
    table.add("merge_key", cmd_merge_key);
    table.add("add_persona", cmd_add_persona);
    table.add("personas", cmd_personas);
});

}  // namespace

}  // namespace nimbrel::e2e
