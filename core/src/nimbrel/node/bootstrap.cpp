// Bootstrap's five steps, in their order.
#include "nimbrel/node/bootstrap.hpp"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/network/anchor_connect.hpp"
#include "nimbrel/network/anchor_register.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/bootstrap_lists.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/referral_connect.hpp"
#include "nimbrel/node/resolve.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

using types::id_to_hex;

// Parses a connect string; the error's text when it does not parse.
struct Parsed {
    // Set exactly when the string parsed. Callers test this field and use the error text only for
    // their log line.
    std::optional<protocol::EndpointAddr> address;
    std::string error;
};

asio::awaitable<Parsed> parse(const Node& node, std::string text) {
    Parsed parsed;
    try {
        auto resolving = resolve_connect_string(node, std::move(text));
        // Awaited on its own statement: never inside an aggregate (GCC 12).
        protocol::EndpointAddr address = co_await std::move(resolving);
        parsed.address = std::move(address);
    } catch (const std::exception& e) {
        // Cancellation passes through to stop the whole bootstrap; any other failure becomes text,
        // so one bad entry does not end the walk over a list.
        if (runtime::is_cancellation(e)) throw;
        parsed.error = e.what();
    }
    co_return parsed;
}

std::vector<types::SocketAddr> addresses_of(const protocol::EndpointAddr& address) {
    return {address.direct_addresses.begin(), address.direct_addresses.end()};
}

// Runs `fn` on one pooled connection; any storage error is dropped.
template <class Fn>
asio::awaitable<void> quietly_in_db(storage::StoragePool& pool, Fn fn) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    // fn is a plain call, so nothing is awaited between its statements while the connection is
    // held. An exception leaves fn at once and skips its remaining statements; callers therefore
    // give a statement its own try where the rest must still run.
    try {
        fn(*db);
    } catch (const std::exception&) {
    }
}

asio::awaitable<std::vector<protocol::AnchorReferral>> referrals_within(network::Network& net, NodeId peer,
                                                                        bool& timed_out) {
    // An empty result has two meanings, told apart by timed_out: true when the limit passed, false
    // when the peer answered with no referrals. The flag refers to the caller's variable, which
    // must outlive the await and is meaningful only after it. Errors of the request itself are
    // left to the caller.
    auto requesting = network::request_anchor_referrals(net, peer);
    auto limited = runtime::timeout(*net.clock, kBootstrapReferralLimit, std::move(requesting));
    auto got = co_await std::move(limited);
    timed_out = !got.has_value();
    std::vector<protocol::AnchorReferral> referrals;
    if (got) referrals = std::move(*got);
    co_return referrals;
}

// Step 1.5 to 1.7 for the bootstrap peer that connected.
asio::awaitable<void> after_bootstrap_peer(const std::shared_ptr<Node>& node, const protocol::EndpointAddr& peer) {
    auto& net = *node->network;
    const NodeId id = peer.node_id;
    // The pull, the anchor record and the referral request do not depend on each other's success.
    // A failed pull is logged and the other two still run; only cancellation cuts the sequence
    // short.
    try {
        auto pulling = network::pull_from_all(net);
        const auto stats = co_await std::move(pulling);
        log()->info("Bootstrap pull: {} posts from {} peers", stats.new_posts, stats.peers_pulled);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->warn("Bootstrap pull failed error={}", e.what());
    }

    auto recording = quietly_in_db(*node->storage, [&](storage::Storage& db) {
        std::optional<types::PeerRecord> record;
        // The read has its own try so that a failure falls through to the connect string's
        // addresses below instead of ending the whole write.
        try {
            record = db.get_peer_record(id);
        } catch (const std::exception&) {
            record.reset();
        }
        // Addresses in the stored peer record win over those of the connect string. For example, a
        // record holding two addresses is used as it is, while a missing or empty record gives way
        // to the string's. When neither has an address, no known anchor is written.
        if (record && !record->addresses.empty()) {
            db.upsert_known_anchor(id, record->addresses);
        } else if (!peer.direct_addresses.empty()) {
            db.upsert_known_anchor(id, addresses_of(peer));
        }
    });
    co_await std::move(recording);

    try {
        bool timed_out = false;
        auto asking = referrals_within(net, id, timed_out);
        auto referrals = co_await std::move(asking);
        if (timed_out) {
            log()->debug("Bootstrap: referral request timed out");
        } else if (referrals.empty()) {
            log()->debug("Bootstrap: no referrals from anchor (first to register)");
        } else {
            log()->info("Bootstrap: got anchor referrals count={}", referrals.size());
            spawn_bootstrap_referral(node, std::move(referrals), id, ReferralVariant::bootstrap_peer);
        }
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Bootstrap: referral request failed error={}", e.what());
    }
}

// Step 1: the bootstrap peers, while no peer is known.
asio::awaitable<void> try_bootstrap_peers(const std::shared_ptr<Node>& node, const std::filesystem::path& folder,
                                          const std::optional<std::string>& default_anchor) {
    std::vector<std::string> file_strings;
    const auto path = folder / kBootstrapPeersFile;
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as an absent file,
    // and the default anchor can still be tried.
    if (std::filesystem::exists(path, ec)) {
        log()->info("Loading bootstrap peers from {}", path_debug_text(path));
        file_strings = read_connect_strings(path);
    }
    for (auto& entry : bootstrap_peer_list(std::move(file_strings), default_anchor)) {
        // The entry is copied into the parser, not moved, because the warning below still prints
        // it.
        auto parsing = parse(*node, entry);
        Parsed parsed = co_await std::move(parsing);
        if (!parsed.address) {
            log()->warn("Invalid bootstrap entry entry={} error={}", entry, parsed.error);
            continue;
        }
        const protocol::EndpointAddr address = *parsed.address;
        // A list shared between installations may name this node itself, which is no peer to
        // connect to.
        if (address.node_id == node->node_id) continue;
        const std::string hex = id_to_hex(address.node_id);
        log()->info("Bootstrap: connecting to peer peer={}", hex);
        // The peer is recorded before the connection attempt, so its row does not depend on the
        // attempt's outcome. The lambda borrows address from this loop turn, which is sound
        // because the task is awaited right below.
        auto recording = quietly_in_db(*node->storage, [&](storage::Storage& db) {
            // The inner try separates the two writes: the anchor flag is still attempted when
            // adding the peer row fails.
            try {
                if (!address.direct_addresses.empty()) db.upsert_peer(address.node_id, addresses_of(address), std::nullopt);
                else db.add_peer(address.node_id);
            } catch (const std::exception&) {
            }
            db.set_peer_anchor(address.node_id, true);
        });
        co_await std::move(recording);
        try {
            auto connecting = network::connect_to_peer(*node->network, address.node_id, address);
            co_await std::move(connecting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->warn("Bootstrap peer failed, trying next error={}", e.what());
            continue;
        }
        log()->info("Bootstrap: connected peer={}", hex);
        // The first peer that connects ends the search, even when its pull or its referral request
        // fails later, since after_bootstrap_peer logs those failures itself. With peers A, B and
        // C where A refuses and B connects, C is never asked.
        auto following = after_bootstrap_peer(node, address);
        co_await std::move(following);
        co_return;
    }
}

// Step 2: the bootstrap-anchor list, each anchor with an address recorded.
asio::awaitable<std::vector<AnchorEntry>> load_bootstrap_anchors(const std::shared_ptr<Node>& node,
                                                                 const std::filesystem::path& folder,
                                                                 const std::optional<std::string>& default_anchor) {
    std::vector<AnchorEntry> loaded;
    for (auto& entry : read_connect_strings(folder / kBootstrapAnchorsFile)) {
        auto parsing = parse(*node, entry);
        Parsed parsed = co_await std::move(parsing);
        if (!parsed.address) {
            log()->warn("Invalid bootstrap anchor entry entry={} error={}", entry, parsed.error);
            continue;
        }
        log()->info("Loaded bootstrap anchor peer={}", id_to_hex(parsed.address->node_id));
        loaded.emplace_back(parsed.address->node_id, *parsed.address);
    }
    std::optional<protocol::EndpointAddr> builtin;
    if (default_anchor) {
        auto parsing = parse(*node, *default_anchor);
        Parsed parsed = co_await std::move(parsing);
        // A default anchor that does not parse leaves builtin empty without a log line, and the
        // list is built from the file's entries alone.
        builtin = parsed.address;
    }
    AnchorList list = bootstrap_anchor_list(std::move(loaded), builtin, node->node_id);
    if (list.default_added) log()->info("Including built-in default anchor");

    auto recording = quietly_in_db(*node->storage, [&](storage::Storage& db) {
        for (const auto& [id, address] : list.entries) {
            // An anchor without addresses is not written to the database but stays in the returned
            // list, and so in the node's bootstrap anchors.
            if (address.direct_addresses.empty()) continue;
            const auto addresses = addresses_of(address);
            // Each write has its own try: a failure for the known-anchor row keeps neither the
            // peer row nor the remaining anchors from being written.
            try {
                db.upsert_known_anchor(id, addresses);
            } catch (const std::exception&) {
            }
            try {
                db.upsert_peer(id, addresses, std::nullopt);
            } catch (const std::exception&) {
            }
        }
    });
    co_await std::move(recording);
    co_return std::move(list.entries);
}

// Log wording for one run of choose_anchor, so that the discovered and the fallback pass share one
// loop. The pointers own nothing; the callers pass string literals, which outlive the coroutine.
struct AnchorTexts {
    const char* trying;
    const char* timed_out;
    const char* failed;
    const char* connected;
};

// Step 4.3 / 4.4: the first anchor of `anchors` that connects within its limit.
asio::awaitable<std::optional<NodeId>> choose_anchor(const std::shared_ptr<Node>& node,
                                                     const std::vector<KnownAnchor>& anchors, AnchorTexts texts) {
    auto& net = *node->network;
    for (const auto& anchor : anchors) {
        const NodeId id = anchor.first;
        if (id == node->node_id) continue;
        auto asking = network::is_peer_connected_or_session(net, id);
        const bool asking_result = co_await std::move(asking);
        // An anchor already in contact is passed over, not chosen. If that holds for all the
        // anchors in both passes, the result is none, and contact_anchor ends without a probe or a
        // referral request.
        if (asking_result) continue;
        // An id that is not a valid public key is dropped before it can cost a connection attempt.
        if (!transport::is_valid_public_key(id)) continue;
        const std::string hex = id_to_hex(id);
        log()->info("{} peer={}", texts.trying, hex);
        try {
            auto connecting = network::connect_to_anchor(net, id, anchor_endpoint(anchor));
            // The limit applies to each anchor separately and they are tried one at a time: three
            // that do not answer hold this pass for about 30 seconds before it gives up.
            auto limited = runtime::timeout(*net.clock, kBootstrapAnchorConnectLimit, std::move(connecting));
            const bool done = co_await std::move(limited);
            if (!done) {
                log()->debug("{} peer={}", texts.timed_out, hex);
                continue;
            }
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("{} error={} peer={}", texts.failed, e.what(), hex);
            continue;
        }
        log()->info("{} peer={}", texts.connected, hex);
        co_return id;
    }
    co_return std::nullopt;
}

// Step 4: one anchor, its NAT filter probe and its referrals.
asio::awaitable<void> contact_anchor(const std::shared_ptr<Node>& node, const std::set<NodeId>& bootstrap_set) {
    auto& net = *node->network;
    auto counting = network::connection_count(net);
    const std::size_t links = co_await std::move(counting);
    if (links > 4) co_return;

    std::vector<KnownAnchor> known;
    // A storage error leaves known empty instead of ending bootstrap.
    auto listing = quietly_in_db(*node->storage, [&](storage::Storage& db) { known = db.list_known_anchors(); });
    co_await std::move(listing);
    // The split must stay in this frame until both passes are done, because choose_anchor holds
    // its lists by reference across network waits.
    const KnownAnchorSplit split = split_known_anchors(known, bootstrap_set);

    auto discovering = choose_anchor(node, split.discovered,
                                     {"Trying discovered anchor", "Discovered anchor: connect timed out",
                                      "Discovered anchor: connect failed", "Connected to discovered anchor"});
    std::optional<NodeId> chosen = co_await std::move(discovering);
    // The fallback pass runs only when no discovered anchor was newly connected, so at most one
    // anchor is chosen in this step.
    if (!chosen) {
        auto falling_back = choose_anchor(node, split.bootstrap,
                                          {"Trying bootstrap anchor (fallback)", "Bootstrap anchor: connect timed out",
                                           "Bootstrap anchor: connect failed", "Connected to bootstrap anchor"});
        chosen = co_await std::move(falling_back);
    }
    if (!chosen) co_return;
    const NodeId anchor = *chosen;

    // The probe's outcome does not decide what follows: after a timeout or an error the same
    // anchor is still asked for referrals.
    try {
        auto probing = network::request_nat_filter_probe(net, anchor);
        auto limited = runtime::timeout(*net.clock, kBootstrapNatProbeLimit, std::move(probing));
        const bool done = co_await std::move(limited);
        if (done) log()->info("NAT filter probe completed during bootstrap");
        else log()->warn("NAT filter probe timed out during bootstrap");
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->warn("NAT filter probe failed during bootstrap error={}", e.what());
    }

    try {
        bool timed_out = false;
        auto asking = referrals_within(net, anchor, timed_out);
        auto referrals = co_await std::move(asking);
        if (timed_out) {
            log()->debug("Referral request timed out");
        } else if (referrals.empty()) {
            log()->debug("No referrals from anchor");
        } else {
            log()->info("Got anchor referrals count={}", referrals.size());
            spawn_bootstrap_referral(node, std::move(referrals), anchor, ReferralVariant::anchor);
        }
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Referral request failed error={}", e.what());
    }
}

}  // namespace

asio::awaitable<void> run_bootstrap(std::shared_ptr<Node> node, std::filesystem::path data_folder,
                                    ServiceSettings settings) {
    bool known = false;
    {
        // The block limits how long the connection is held. The steps below wait on the network
        // and take connections of their own when they need them.
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        known = db->has_peers();
    }
    if (!known) {
        auto trying = try_bootstrap_peers(node, data_folder, settings.default_anchor);
        co_await std::move(trying);
    }

    // This has to come before contact_anchor: it writes the anchors that the known-anchor listing
    // there reads back, and its result supplies the ids that separate bootstrap anchors from
    // discovered ones. It also follows the bootstrap peers, whose step runs only while no peer is
    // known and would otherwise see rows written here.
    auto loading = load_bootstrap_anchors(node, data_folder, settings.default_anchor);
    std::vector<AnchorEntry> anchors = co_await std::move(loading);
    const std::set<NodeId> bootstrap_set = anchor_id_set(anchors);

    auto rebuilding = quietly_in_db(*node->storage, [](storage::Storage& db) {
        // If the rebuild throws, the log line is skipped and bootstrap goes on to the anchors with
        // the routes as the database has them.
        const auto count = db.rebuild_social_routes();
        if (count > 0) log()->info("Rebuilt social routes on startup count={}", count);
    });
    co_await std::move(rebuilding);

    auto contacting = contact_anchor(node, bootstrap_set);
    co_await std::move(contacting);

    // The list is published last, under its mutex. Taking the lock only now keeps it from being
    // held through the network waits above; until then the node keeps the list it had. The move is
    // the final use of anchors, whose ids were copied into bootstrap_set earlier.
    auto locking = node->bootstrap_anchors_mutex->lock();
    auto guard = co_await std::move(locking);
    node->bootstrap_anchors = std::move(anchors);
}

}  // namespace nimbrel::node
