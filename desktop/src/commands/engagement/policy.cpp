// set_comment_policy and get_comment_policy: a post's comment policy, set
// whole from two words and published, and read back.
#include <optional>
#include <string>
#include <utility>

#include "commands/binder.hpp"
#include "commands/engagement/policy_words.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/engagement/policy.hpp"
#include "records/engagement.hpp"

namespace nimbrel::desktop::commands {

// Two words share FollowersOnly, so the stored policy does not tell which was sent. "public" has
// no line of its own and comes out of the fallback, as does "None" with a capital.
types::CommentPermission comment_permission_word(std::string_view word) {
    if (word == "none") return types::CommentPermission::None;
    if (word == "followers_only" || word == "audience_only") return types::CommentPermission::FollowersOnly;
    return types::CommentPermission::Public;
}

// Here "public" needs its own line, because the fallback is Both and not Public.
types::ReactPermission react_permission_word(std::string_view word) {
    if (word == "none") return types::ReactPermission::None;
    if (word == "private") return types::ReactPermission::Private;
    if (word == "public") return types::ReactPermission::Public;
    return types::ReactPermission::Both;
}

namespace {

namespace asio = boost::asio;

asio::awaitable<void> set_comment_policy(NodeHandle& state, std::string post_id, std::string allow_comments,
                                         std::string allow_reacts) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    // Built anew without reading the stored policy: a field not assigned below keeps the default
    // of CommentPolicy.
    types::CommentPolicy policy;
    policy.allow_comments = comment_permission_word(allow_comments);
    policy.allow_reacts = react_permission_word(allow_reacts);
    // The page has no word for the moderation mode, so a call of this command sets this one
    // whatever was stored before.
    policy.moderation = types::ModerationMode::AuthorBlocklist;
    auto setting = node::set_comment_policy(*node, id, std::move(policy));
    co_await std::move(setting);
}

asio::awaitable<std::optional<records::CommentPolicyDto>> get_comment_policy(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto reading = node::get_comment_policy(*node, id);
    auto policy = co_await std::move(reading);
    // A post for which the node gives no policy is answered with no value, not with a made-up
    // default, so the page can tell the two apart.
    if (!policy) co_return std::nullopt;
    // The blocklist is moved out, which is why `policy` is not const; the three values before it
    // are read first, as braces evaluate from left to right.
    co_return records::CommentPolicyDto{policy->allow_comments, policy->allow_reacts, policy->moderation,
                                        std::move(policy->blocklist)};
}

const Linked bound_set_comment_policy("set_comment_policy", &set_comment_policy);
const Linked bound_get_comment_policy("get_comment_policy", &get_comment_policy);

}  // namespace

}  // namespace nimbrel::desktop::commands
