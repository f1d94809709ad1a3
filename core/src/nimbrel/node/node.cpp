/*
 * Opens a node in a fixed order, runs its background tasks and shuts it down. Opening settles the
 * network key first, then the database and default persona, and creates the network only once the
 * key can no longer change. A new persona gets a random seed of its own, so posts are signed with
 * a key unrelated to the network key. Closing goes the other way: tasks and handlers end before
 * the network they use. The key held for the database is dropped last.
 */
#include "nimbrel/node/node.hpp"

#include <sodium.h>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/network/growth.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/key_file.hpp"
#include "nimbrel/storage/network_key.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto log() { return util::logger("node"); }

constexpr const char* kDatabaseFileName = "nimbrel.db";

// The start-up sweep: neighbour reports and mesh slots of an earlier run are
// stale. A failed sweep is no reason not to open.
asio::awaitable<void> sweep_stale_rows(storage::StoragePool& pool) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    std::uint64_t n2_n3 = 0;
    std::uint64_t mesh_peers = 0;
    // Each clearing has its own catch, so a failure of the first does not skip the second; its
    // count then stays 0.
    try {
        n2_n3 = db->clear_all_n2_n3();
    } catch (const std::exception&) {
    }
    try {
        mesh_peers = db->clear_all_mesh_peers();
    } catch (const std::exception&) {
    }
    if (n2_n3 != 0 || mesh_peers != 0) {
        log()->info("Startup sweep: cleared stale entries n2_n3={} mesh_peers={}", n2_n3, mesh_peers);
    }
}

asio::awaitable<void> ensure_default_persona(storage::StoragePool& pool, const runtime::Clock& clock) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    // One identity of any kind is enough to stop here, so an existing folder never gets a second
    // persona from this step.
    if (db->count_posting_identities() != 0) co_return;
    crypto::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    crypto::Wiped wipe_seed(seed);
    types::PostingIdentity persona;
    persona.node_id = crypto::public_key_from_seed(seed);
    persona.secret_seed = seed;
    persona.created_at = clock.now_ms();
    // The seed now exists twice and each copy has its guard. This one is declared after `persona`,
    // so it runs while the persona still exists.
    crypto::Wiped wipe_persona(persona.secret_seed);
    // The persona and its choice as default land together: a crash between
    // them would leave a folder that every later opening refuses.
    db->transaction([&] {
        db->upsert_posting_identity(persona);
        db->set_default_posting_id(persona.node_id);
    });
    log()->info("Generated initial posting identity (independent of network key) posting_id={}",
                types::id_to_hex(persona.node_id));
}

// A folder from before the two keys were separate signs as its default
// persona with the network key itself: the network gets a key of its own.
asio::awaitable<void> separate_network_key(storage::StoragePool& pool, const fs::path& key_path,
                                           LoadedKey& key) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    const auto default_id = db->get_default_posting_id();
    if (!default_id) co_return;
    auto persona = db->get_posting_identity(*default_id);
    if (!persona) co_return;
    // sodium_memcmp compares in constant time and returns 0 when the bytes are equal.
    const bool same = sodium_memcmp(persona->secret_seed.data(), key.seed.data(), key.seed.size()) == 0;
    // Wiped before the result is acted on, so both ways out leave no copy of the persona's secret
    // here.
    crypto::wipe(persona->secret_seed);
    if (!same) co_return;
    // The network side changes and the persona keeps its key, so the posting id stays the same
    // while the node gets a new network id. `key` is the caller's, which goes on with the new
    // seed.
    key.seed = replace_key(key_path);
    log()->info("v0.6.1 migration: rotated network key to decouple from default posting key");
}

// The persona the node posts as by default, which it also follows.
asio::awaitable<void> load_default_persona(Node& node) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    const auto default_id = db->get_default_posting_id();
    // Possible in spite of the earlier step, which sets a default only in a folder with no
    // identities at all.
    if (!default_id) throw Error("default posting identity missing after initialization");
    auto persona = db->get_posting_identity(*default_id);
    if (!persona) throw Error("default posting identity row missing");
    node.default_posting_id = persona->node_id;
    // The node's copy stays for its lifetime and is wiped by the destructor; the row's copy is
    // wiped at once.
    node.default_posting_secret = persona->secret_seed;
    crypto::wipe(persona->secret_seed);
    db->add_follow(node.default_posting_id);
}

}  // namespace

// Written as multiples of 1024: 104'857'600 is 100 × 1024 × 1024 and 2'147'483'648 is 2 × 1024 ×
// 1024 × 1024.
Budgets budgets_for(types::DeviceRole role) {
    switch (role) {
        case types::DeviceRole::Intermittent:
            return {104'857'600, 1'073'741'824};
        case types::DeviceRole::Available:
            return {209'715'200, 2'147'483'648};
        case types::DeviceRole::Persistent:
            return {209'715'200, 1'073'741'824};
    }
    // Reached only by a value outside the listed roles, which is treated like Persistent.
    return {209'715'200, 1'073'741'824};
}

Node::~Node() { crypto::wipe(default_posting_secret); }

asio::awaitable<std::shared_ptr<Node>> Node::open_with_bind(asio::any_io_executor executor, fs::path data_dir,
                                                            std::optional<types::SocketAddr> bind_addr,
                                                            bool low_resource, NodeOptions options) {
    // Comes first because the key and persona steps draw random bytes and derive keys with
    // libsodium.
    crypto::require_sodium();
    auto node = std::make_shared<Node>(Token{});
    node->clock = options.clock ? options.clock : runtime::system_clock();
    node->low_resource = low_resource;
    node->data_dir = data_dir;
    node->executor = executor;
    node->tasks = std::make_shared<runtime::TaskSet>(executor, "node");
    node->blocking_pool = std::make_shared<runtime::BlockingPool>(options.blocking_threads);
    node->resolver = options.resolver ? std::move(options.resolver) : protocol::HostResolver(protocol::resolve_host_system);
    util::make_private_folder(data_dir);

    const fs::path key_path = data_dir / kKeyFileName;
    LoadedKey key = load_or_create_key(key_path);
    crypto::Wiped wipe_key(key.seed);
    if (key.generated) log()->info("Generated new network identity key");

    storage::OpenOptions storage_options;
    storage_options.data_protection = options.data_protection;
    // Captures the clock and not the node: the node owns the storage, so a captured shared pointer
    // to it would keep both alive for good.
    storage_options.clock = [clock = node->clock] { return clock->now_ms(); };
    node->storage = storage::StoragePool::open(data_dir / kDatabaseFileName, storage_options);

    {
        auto sweeping = sweep_stale_rows(*node->storage);
        co_await std::move(sweeping);
        // Must precede the key separation, which compares against the default persona. In a new
        // folder the two seeds are drawn independently, so the key is left as it is.
        auto ensuring = ensure_default_persona(*node->storage, *node->clock);
        co_await std::move(ensuring);
        auto separating = separate_network_key(*node->storage, key_path, key);
        co_await std::move(separating);
    }
    // The key is final now (separating may have replaced it).
    storage::hold_network_key(data_dir / kDatabaseFileName, crypto::public_key_from_seed(key.seed), key.seed);

    node->blob_store = blob::BlobStore::open(data_dir, node->clock);
    node->activity_log = std::make_shared<activity::ActivityLog>(node->clock);

    network::NetworkParams params(transport::SecretKey::from_seed(key.seed));
    params.key_bytes = key.seed;
    params.storage = node->storage;
    params.blob_store = node->blob_store;
    params.bind_addr = bind_addr;
    params.low_resource = low_resource;
    params.activity_log = node->activity_log;
    params.clock = node->clock;
    params.settings = std::move(options.network);
    params.transport_executor = options.transport_executor;
    // Made before the network, which is given their dispatch function at creation, and with the
    // final key.
    node->handlers = make_node_handlers(executor, node->clock, key.seed);
    params.stream_handler = node->handlers.dispatch;
    auto creating = network::Network::create(executor, std::move(params));
    // The move copied the key's bytes; this copy goes now.
    crypto::wipe(params.key_bytes);
    node->network = co_await std::move(creating);
    node->node_id = node->network->node_id;

    // From here a failure must not leave the network front running.
    std::exception_ptr failure;
    // C++ allows no co_await inside a catch block, so the exception is kept, the node closed
    // outside the handler, and the exception thrown again afterwards.
    try {
        auto finishing = load_default_persona(*node);
        co_await std::move(finishing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = node->close();
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }

    // The role is read from the network, so the budgets have to wait until it exists. The delivery
    // budget goes both to the node's counter and to the blob store.
    const Budgets budgets = budgets_for(node->network->device_role);
    node->replication_budget->store(budgets.replication);
    node->delivery_budget->store(budgets.delivery);
    node->budget_reset_ms->store(node->clock->now_ms());
    node->blob_store->set_delivery_budget(budgets.delivery);
    co_return node;
}

bool Node::start_accept_loop() {
    if (!network) return false;
    // The exchange lets one caller start the loop. A later call starts nothing and tells whether
    // the network is still open.
    if (accept_loop_started.exchange(true)) return !network->is_closed();
    return network::start_accept_loop(network);
}

asio::awaitable<bool> Node::start_growth_loop() {
    if (!network) co_return false;
    auto starting = network::start_growth_loop(network);
    co_return co_await std::move(starting);
}

// False without a task set or when the set refuses the task; the task does not run then.
bool Node::spawn(asio::awaitable<void> task) { return tasks && tasks->spawn(std::move(task)); }

// Tasks are stopped and joined first, since they may be using the network or storage. The null
// tests let this run on a node whose opening did not complete.
asio::awaitable<void> Node::close() {
    if (tasks) {
        tasks->stop();
        auto joining = tasks->join();
        co_await std::move(joining);
    }
    auto stopping = handlers.stop();
    co_await std::move(stopping);
    if (network) {
        auto closing = network->close();
        co_await std::move(closing);
    }
    // Uses the same path as the call in open_with_bind that handed the key over, so that the two
    // refer to the same database.
    storage::drop_network_key(data_dir / kDatabaseFileName);
}

}  // namespace nimbrel::node
