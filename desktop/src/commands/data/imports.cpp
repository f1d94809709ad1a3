// The page's import wizard: import_summary (what an archive holds),
// import_as_new_identity (its key as a further, inactive identity), and the
// three imports into the running identity (its public posts, its identity
// as personas, a merge with the archive's key). Archive reading runs on the
// blocking pool. An import that took the running node finishes on it, even
// when an identity switch replaces it meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/import/merge.hpp"
#include "nimbrel/import/personas.hpp"
#include "nimbrel/import/public_posts.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::commands::data {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The summary as compact JSON text, its keys in the record's order.
asio::awaitable<std::string> import_summary(BlockingPool& pool, std::string zip_path) {
    auto reading = pool.run([path = fs::path(zip_path)] { return json::write(imports::read_import_summary(path)); });
    co_return co_await std::move(reading);
}

// `idState` is held only to copy the data folder's path; the archive is read
// and the new identity written without it.
asio::awaitable<std::string> import_as_new_identity(IdentityState& state, BlockingPool& pool, std::string zip_path) {
    fs::path base;
    {
        auto locking = state.lock();
        auto locked = co_await std::move(locking);
        base = locked->base_dir();
    }
    auto importing = pool.run([path = fs::path(zip_path), base] { return imports::import_as_identity(path, base); });
    const std::string id = co_await std::move(importing);
    co_return "Identity " + id.substr(0, 12) + " imported \u2014 switch to it in Settings";
}

asio::awaitable<std::string> import_public_posts(NodeHandle& state, BlockingPool& pool, std::string zip_path) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto importing = imports::import_public_posts(fs::path(zip_path), node->storage, node->blob_store,
                                                  node->node_id, pool);
    co_return co_await std::move(importing);
}

asio::awaitable<std::string> import_as_personas_cmd(NodeHandle& state, BlockingPool& pool, std::string zip_path) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto importing = imports::import_as_personas(fs::path(zip_path), node->storage, node->blob_store,
                                                 node->node_id, pool);
    co_return co_await std::move(importing);
}

// The key is read from the call's own text, which the dispatcher wipes; the
// merge gets a copy and wipes it once decoded. A text that does not decode
// is refused here first, with the decoder's own text, so that the merge's
// copy always reaches that wipe.
asio::awaitable<std::string> import_merge_with_key(NodeHandle& state, BlockingPool& pool, std::string zip_path,
                                                   const std::string& key_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    {
        std::vector<std::uint8_t> decoded = util::hex_decode_or_fail(key_hex);
        crypto::wipe(decoded);
    }
    auto merging = imports::merge_with_key(fs::path(zip_path), std::string(key_hex), node->default_posting_id,
                                           node->storage, node->blob_store, pool);
    co_return co_await std::move(merging);
}

const Linked bound_import_summary("import_summary", &import_summary);
const Linked bound_import_as_new_identity("import_as_new_identity", &import_as_new_identity);
const Linked bound_import_public_posts("import_public_posts", &import_public_posts);
const Linked bound_import_as_personas_cmd("import_as_personas_cmd", &import_as_personas_cmd);
const Linked bound_import_merge_with_key("import_merge_with_key", &import_merge_with_key);

}  // namespace

}  // namespace nimbrel::desktop::commands::data
