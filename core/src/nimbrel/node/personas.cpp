/*
 * Runs the persona commands against the database and posts as the running default. Two defaults
 * are in play: the stored one, which set_default_posting_identity changes, and
 * node.default_posting_id, which nothing here changes, so deletion checks both. Seeds that these
 * operations read or make are wiped before they end.
 */
#include "nimbrel/node/personas.hpp"

#include <exception>
#include <utility>

#include <sodium.h>

#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

asio::awaitable<CreatedPost> create_post_with_visibility(Node& node, std::string content,
                                                         types::VisibilityIntent intent,
                                                         std::vector<NewAttachment> attachments) {
    crypto::Seed seed = node.default_posting_secret;
    // The guard lives in the coroutine frame, so the copy stays valid while create_post_inner is
    // awaited and is wiped on return or throw.
    crypto::Wiped wipe(seed);
    auto creating =
        create_post_inner(node, node.default_posting_id, seed, std::move(content), std::move(intent), std::move(attachments));
    co_return co_await std::move(creating);
}

asio::awaitable<PersonaList> list_posting_identities(Node& node) {
    PersonaList out;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        for (auto& p : db->list_posting_identities()) {
            crypto::wipe(p.secret_seed);
            out.personas.push_back({p.node_id, std::move(p.display_name), p.created_at});
        }
    }
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // Only this read is forgiven: the personas gathered above are still returned. Failing to
        // get the connection lies outside the try and fails the listing.
        try {
            out.stored_default = db->get_default_posting_id();
        } catch (const std::exception&) {
            out.stored_default.reset();
        }
    }
    co_return out;
}

asio::awaitable<PersonaInfo> create_posting_identity(Node& node, std::string display_name) {
    types::PostingIdentity persona;
    // Set before the seed is filled, so a throw from the key derivation or the transaction still
    // wipes it.
    crypto::Wiped wipe(persona.secret_seed);
    randombytes_buf(persona.secret_seed.data(), persona.secret_seed.size());
    persona.node_id = crypto::public_key_from_seed(persona.secret_seed);
    persona.display_name = std::move(display_name);
    persona.created_at = node.clock->now_ms();
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            db->upsert_posting_identity(persona);
            db->add_follow(persona.node_id);
        });
    }
    co_return PersonaInfo{persona.node_id, persona.display_name, persona.created_at};
}

asio::awaitable<void> delete_posting_identity(Node& node, types::NodeId id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    const auto stored_default = db->get_default_posting_id();
    // With a node opened as A and the stored default since set to B, neither A nor B can go.
    // Nothing has been deleted yet when this throws.
    if ((stored_default && *stored_default == id) || id == node.default_posting_id) throw Error(kCannotDeleteDefault);
    db->delete_posting_identity(id);
    try {
        db->remove_follow(id);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> set_default_posting_identity(Node& node, types::NodeId id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    // Read only to learn that the persona exists; its seed comes along and is wiped before the
    // default changes.
    auto persona = db->get_posting_identity(id);
    if (!persona) throw Error("unknown posting identity");
    crypto::wipe(persona->secret_seed);
    db->set_default_posting_id(id);
}

}  // namespace nimbrel::node
