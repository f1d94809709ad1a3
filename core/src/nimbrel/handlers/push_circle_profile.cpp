/*
 * Carries one pushed circle profile from the lock to the relay. The apply step works under the
 * manager's lock: it settles who is speaking, tries to decrypt, compares the result with the held
 * record and takes one branch (ignore, delete, store readable, keep or store encrypted). It hands
 * back copied connections, so the handler can release the lock before it sends. The sighting test
 * sits between the two steps, so it limits only the relay: a repeated update is applied again but
 * not sent again.
 */
#include "nimbrel/handlers/push_circle_profile.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/handlers/push_relay.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("handlers"); }

// The decrypted text, or none when this node cannot read the update.
std::optional<std::string> decrypt(storage::Storage& db, const protocol::CircleProfileUpdatePayload& p) {
    // The seed depends on the epoch, the public key only on the group, and both are needed. A
    // missing seed, a missing key and a failed decryption all come back as none. An empty string
    // is a different answer: it decrypted, and the caller takes it as a deletion.
    try {
        auto seed = db.get_group_seed(p.group_id, p.epoch);
        if (!seed) return std::nullopt;
        auto group = db.get_group_key(p.group_id);
        if (!group) return std::nullopt;
        return crypto::decrypt_group_post(p.encrypted_payload, *seed, group->group_public_key, p.wrapped_cek);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

asio::awaitable<std::vector<transport::Connection>> apply_circle_profile_update(
    connection::ConnectionManager& m, const types::NodeId& sender, const protocol::CircleProfileUpdatePayload& p) {
    const auto peer = types::id_to_hex(sender);
    const auto author = types::id_to_hex(p.author);
    // Only the author's own node speaks for its circle profiles: the author
    // itself, or the node whose default persona the author is (recorded when
    // this node follows that node). A copy that reaches this node through
    // another peer is passed on but not applied.
    std::optional<storage::StorageGuard> guard;
    // The guard is declared outside this block so that the pooled storage stays held until the
    // function ends. Without storage nothing is applied, but the targets are still gathered for
    // the relay.
    if (m.storage) {
        auto getting = m.storage->get();
        guard.emplace(co_await std::move(getting));
    }
    bool from_author = sender == p.author;
    // The persona lookup runs only when the ids differ. If it throws, from_author stays false, so
    // the update is passed on without being applied.
    if (guard && !from_author) {
        try {
            // Comparing optional with optional means that a sender with no recorded persona gives
            // none, which never equals the author.
            from_author = storage::get_followed_persona((*guard)->db(), sender) == std::optional(p.author);
        } catch (const std::exception&) {
        }
    }
    if (guard && !from_author) {
        log()->debug("Ignored circle profile not from its author peer={} author={} circle={}", peer, author,
                     p.circle_name);
    } else if (guard) {
        auto& db = *guard;
        const auto text = decrypt(*db, p);
        std::optional<types::CircleProfile> profile;
        // Text that decrypts but does not parse leaves profile empty while text is not. Such an
        // update matches neither the delete nor the store branch below and is handled as
        // unreadable.
        if (text && !text->empty()) {
            try {
                profile = json::read<types::CircleProfile>(*text);
            } catch (const std::exception&) {
            }
        }
        std::optional<types::CircleProfile> held;
        try {
            held = db->get_circle_profile(p.author, p.circle_name);
        } catch (const std::exception&) {
        }
        // Any one of name, bio or avatar makes the held record readable. A row with all three
        // missing does not count, so an unreadable update may replace it.
        const bool held_readable =
            held && (!held->display_name.empty() || !held->bio.empty() || held->avatar_cid.has_value());
        // The record's own time, readable or not, against the time stored.
        if (held && p.updated_at < held->updated_at) {
            // Only a strictly older update stops here. With a held time of 200, a push of 199 is
            // ignored, while one of 200 goes on and may overwrite.
            log()->debug("Ignored older circle profile peer={} author={} circle={}", peer, author, p.circle_name);
        } else if (text && text->empty()) {
            // Reached only when decryption worked and gave nothing. A node without the keys has no
            // text at all, so it cannot take an unreadable update for a deletion.
            try {
                db->delete_circle_profile(p.author, p.circle_name);
            } catch (const std::exception&) {
            }
        } else if (profile) {
            try {
                // The encrypted payload and its wrapped key are stored along with the decoded
                // profile.
                db->store_remote_circle_profile(p.author, p.circle_name, *profile, p.encrypted_payload, p.wrapped_cek,
                                                p.group_id, p.epoch);
            } catch (const std::exception&) {
            }
            log()->debug("Decrypted and stored circle profile peer={} author={} circle={}", peer, author,
                         p.circle_name);
        } else if (held_readable) {
            // What this node cannot read never hides what it could.
            log()->debug("Kept readable circle profile over an unreadable one peer={} author={} circle={}", peer,
                         author, p.circle_name);
        } else {
            try {
                // No decoded profile exists here, so the payload's own time is stored with the
                // ciphertext. Text that decrypted but did not parse also ends here when nothing
                // readable is held.
                db->store_encrypted_circle_profile(p.author, p.circle_name, p.encrypted_payload, p.wrapped_cek,
                                                   p.group_id, p.epoch, p.updated_at);
            } catch (const std::exception&) {
            }
            log()->debug("Stored encrypted circle profile (no group key) peer={} author={} circle={}", peer, author,
                         p.circle_name);
        }
    }
    std::vector<transport::Connection> targets;
    // This runs for ignored updates too. The sender is left out because it already has the update,
    // and each connection is copied so that the list outlives the lock.
    for (const auto& entry : m.connections) {
        if (entry.first != sender) targets.push_back(entry.second.conn);
    }
    co_return targets;
}

asio::awaitable<void> handle_circle_profile_update(const connection::ManagerHandle& manager,
                                                   const types::NodeId& sender,
                                                   const protocol::CircleProfileUpdatePayload& payload,
                                                   RelayDigests& relayed) {
    std::vector<transport::Connection> targets;
    std::shared_ptr<runtime::Clock> clock;
    std::uint64_t now = 0;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        // The lock is held until the update is applied. The clock and the time are copied out in
        // the same scope, since m is gone once the block ends.
        auto applying = apply_circle_profile_update(*m, sender, payload);
        targets = co_await std::move(applying);
        clock = m->clock;
        now = m->now_ms();
    }
    std::string body = protocol::encode_payload(payload);
    // The sighting is tested before the target list, so an update with no one to send to is still
    // put to the digests. The body tested here is the one moved into the send below, so the digest
    // covers exactly the relayed bytes.
    if (!relayed.first_sighting(protocol::MessageType::CircleProfileUpdate, body, now)) co_return;
    if (targets.empty()) co_return;
    auto sending = send_to_each(clock, std::move(targets), protocol::MessageType::CircleProfileUpdate,
                                std::move(body));
    co_await std::move(sending);
}

}  // namespace nimbrel::handlers
