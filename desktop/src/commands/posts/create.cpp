// create_post, create_post_with_files and create_post_as: the page's
// visibility word becomes the post's intent, the attachments sent as Base64
// are decoded, every check runs before the node is asked, and the new post
// comes back as the page's record with its own text opened for display.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/posts/post_records.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/personas.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;
using types::PostVisibility;
using types::VisibilityIntent;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The page sends "friends", "circle", "direct" or no word (public); any
// other word is refused, so that a slip never publishes a private post.
VisibilityIntent intent_of(const std::optional<std::string>& word, const std::optional<std::string>& circle_name,
                           const std::optional<std::string>& recipient_hex) {
    // Each branch sets the intent or throws, so no unrecognised word falls through to a default. A
    // missing word and "public" mean the same.
    VisibilityIntent intent;
    if (!word || *word == "public") {
        intent.value = VisibilityIntent::Public{};
    } else if (*word == "friends") {
        intent.value = VisibilityIntent::Friends{};
    } else if (*word == "circle") {
        // The name has to be present, but whether such a circle exists is not looked up here.
        if (!circle_name) throw Error("circle_name required for circle visibility");
        intent.value = VisibilityIntent::Circle{*circle_name};
    } else if (*word == "direct") {
        if (!recipient_hex) throw Error("recipient_hex required for direct visibility");
        // The recipients are a list; the page's single id becomes its only element.
        intent.value = VisibilityIntent::Direct{{protocol::parse_node_id_hex(*recipient_hex)}};
    } else {
        throw Error("unknown visibility: " + *word);
    }
    return intent;
}

// Strict standard Base64 ("=" padding required, no line breaks, no stray
// bits); every file is decoded before any is used.
std::vector<node::NewAttachment> decode_files(const Files& files) {
    // Has to match the opening of the decoder's own message. If that wording changes, nothing is
    // cut off and the page sees the decoder's full text behind "invalid base64: ".
    static constexpr std::string_view kDecoderPrefix = "invalid base64 in blob response: ";
    std::vector<node::NewAttachment> out;
    out.reserve(files.size());
    for (const auto& [text, mime] : files) {
        // One bad file throws away the whole list, so no post is made with part of its
        // attachments.
        try {
            out.push_back({protocol::decode_blob_data(text), mime});
        } catch (const Error& e) {
            std::string_view detail = e.what();
            // Turns "invalid base64 in blob response: X" into "X", so that the page reads "invalid
            // base64: X". The view points into the exception's text and is copied into the new
            // message before that exception goes away.
            if (detail.starts_with(kDecoderPrefix)) detail.remove_prefix(kDecoderPrefix.size());
            throw Error("invalid base64: " + std::string(detail));
        }
    }
    return out;
}

// The text of a post one of our personas just wrote, for the page to show at
// once; none when it does not open.
asio::awaitable<std::optional<std::string>> decrypt_just_created(node::Node& node, const types::Post& post,
                                                                 const PostVisibility& visibility) {
    // The post already exists at this point, so an error while opening it becomes a missing text;
    // letting it out would report a failed creation for a post that was made.
    try {
        if (const auto* enc = std::get_if<PostVisibility::Encrypted>(&visibility.value)) {
            std::optional<types::PostingIdentity> persona;
            {
                auto getting = node.storage->get();
                auto db = co_await std::move(getting);
                // The persona is looked up by the post's author, which works for the default
                // identity and a named one alike. The block gives up the connection before the
                // decryption starts.
                persona = db->get_posting_identity(post.author);
            }
            if (!persona) co_return std::nullopt;
            // Declared after persona and so destroyed before it, while the seed it was given still
            // exists; the decryption below has finished by then.
            crypto::Wiped wipe(persona->secret_seed);
            // The same id is passed twice because the persona was found by post.author: the one
            // opening the post is also the one who wrote it.
            co_return crypto::decrypt_post(post.content, persona->secret_seed, persona->node_id, persona->node_id,
                                           enc->recipients);
        }
        if (const auto* group = std::get_if<PostVisibility::GroupEncrypted>(&visibility.value)) {
            node::GroupSeedMap seeds;
            {
                auto getting = node.storage->get();
                auto db = co_await std::move(getting);
                seeds = db->get_all_group_seeds_map();
            }
            // The key is the group together with the epoch, so a seed of the same group from
            // another epoch is not a match. Without a match the text stays empty.
            auto it = seeds.find({group->group_id, group->epoch});
            std::optional<std::string> text;
            if (it != seeds.end()) {
                text = crypto::decrypt_group_post(post.content, it->second.first, it->second.second,
                                                  group->wrapped_cek);
            }
            for (auto& entry : seeds) crypto::wipe(entry.second.first);
            co_return text;
        }
    } catch (const std::exception&) {
    }
    // Reached by a post in neither encrypted form, which has nothing to open, and after an
    // exception above.
    co_return std::nullopt;
}

// Creates as `persona` when one is named, else as the running default, and
// answers the new post's record.
asio::awaitable<records::PostDto> create_and_record(node::Node& node, std::optional<types::NodeId> persona,
                                                    std::string content, VisibilityIntent intent,
                                                    std::vector<node::NewAttachment> attachments) {
    // Filled by one of the two branches. It stays in this frame because decrypt_just_created takes
    // the post and the visibility by reference and may suspend while using them.
    node::CreatedPost created;
    if (persona) {
        auto creating = node::create_post_as(node, *persona, std::move(content), std::move(intent),
                                             std::move(attachments));
        created = co_await std::move(creating);
    } else {
        auto creating =
            node::create_post_with_visibility(node, std::move(content), std::move(intent), std::move(attachments));
        created = co_await std::move(creating);
    }
    auto opening = decrypt_just_created(node, created.post, created.visibility);
    auto text = co_await std::move(opening);
    // Only now may the post and visibility be moved out, since the decryption above still read
    // them. The record builder is handed listed, which therefore has to live until the co_await
    // below is done.
    ListedPost listed{created.id, std::move(created.post), std::move(created.visibility), std::move(text)};
    auto building = post_to_dto(node, listed);
    co_return co_await std::move(building);
}

// No id means the running default persona, chosen in create_and_record. An id that is present but
// malformed does not fall back to it, as that would publish under another identity than the one
// asked for.
std::optional<types::NodeId> persona_of(const std::optional<std::string>& posting_id_hex) {
    if (!posting_id_hex) return std::nullopt;
    return protocol::parse_node_id_hex(*posting_id_hex);
}

asio::awaitable<records::PostDto> create_post(NodeHandle& state, std::string content,
                                              std::optional<std::string> visibility,
                                              std::optional<std::string> circle_name,
                                              std::optional<std::string> recipient_hex,
                                              std::optional<std::string> posting_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // Intent and persona are both settled before anything is created, so a wrong word or id leaves
    // no post behind.
    auto intent = intent_of(visibility, circle_name, recipient_hex);
    const auto persona = persona_of(posting_id_hex);
    auto creating = create_and_record(*node, persona, std::move(content), std::move(intent), {});
    co_return co_await std::move(creating);
}

// Same path as create_post with the decoding step added; the files are decoded after the
// visibility check, so a refused word costs no decoding.
asio::awaitable<records::PostDto> create_post_with_files(NodeHandle& state, std::string content,
                                                         std::optional<std::string> visibility,
                                                         std::optional<std::string> circle_name,
                                                         std::optional<std::string> recipient_hex, Files files,
                                                         std::optional<std::string> posting_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto intent = intent_of(visibility, circle_name, recipient_hex);
    auto attachments = decode_files(files);
    // The parameter lives in the coroutine's frame until the command ends. Clearing it frees the
    // Base64 texts, about a third larger than the decoded bytes, before the wait for the creation.
    files.clear();
    const auto persona = persona_of(posting_id_hex);
    auto creating = create_and_record(*node, persona, std::move(content), std::move(intent), std::move(attachments));
    co_return co_await std::move(creating);
}

// Here the persona is required, so there is no way to the running default. The arguments also come
// in another order than in create_post, with the id first.
asio::awaitable<records::PostDto> create_post_as(NodeHandle& state, std::string posting_id_hex, std::string content,
                                                 std::optional<std::string> visibility,
                                                 std::optional<std::string> circle_name,
                                                 std::optional<std::string> recipient_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // Parsed before the visibility word, so when both are wrong the id's error is the one
    // reported; in create_post it is the other way round.
    const auto persona = protocol::parse_node_id_hex(posting_id_hex);
    auto intent = intent_of(visibility, circle_name, recipient_hex);
    auto creating = create_and_record(*node, persona, std::move(content), std::move(intent), {});
    co_return co_await std::move(creating);
}

// Nothing in the file uses these objects after their construction, which ties each name to its
// function. The page calls by the text, so renaming a function does not require changing it.
const Linked bound_create_post("create_post", &create_post);
const Linked bound_create_post_with_files("create_post_with_files", &create_post_with_files);
const Linked bound_create_post_as("create_post_as", &create_post_as);

}  // namespace

}  // namespace nimbrel::desktop::commands::posts
