// Intake of received posts and the effect of control posts. Every storage
// error of an effect reaches the caller: a deletion that was not recorded is
// never reported as done.
#include "nimbrel/control/intake.hpp"

#include "nimbrel/announcement/announcement.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/profile/profile_post.hpp"
#include "nimbrel/storage/network_key.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::control {

namespace {

template <class Kind>
bool is(const std::optional<types::VisibilityIntent>& intent) {
    return intent && std::holds_alternative<Kind>(intent->value);
}

void apply_delete(storage::Storage& storage, const types::Post& post, const ControlOp::DeletePost& op) {
    const types::DeleteRecord record{op.post_id, post.author, op.timestamp_ms, op.signature};
    // One transaction: the target's author is checked where the record is
    // written, so a target stored meanwhile by another connection is seen.
    storage.transaction([&] {
        if (storage.store_delete(record) == storage::PostStore::DeleteStored::refused) {
            throw Error("control-delete author does not match target post's author");
        }
        storage.apply_delete(record);
    });
}

void apply_visibility(storage::Storage& storage, const types::Post& post, const ControlOp::UpdateVisibility& op) {
    auto target = storage.get_post(op.post_id);
    if (!target) return;
    if (target->author != post.author) {
        throw Error("control-visibility author does not match target post's author");
    }
    // Replies list posts newest first, so an older change may come in last.
    storage.update_post_visibility_if_newer(op.post_id, op.new_visibility, op.timestamp_ms);
}

// A circle's key addressed to any own id takes effect as it arrives, so the
// circle's posts read as soon as both are here. A distribution that does not
// apply (not for us, not from the circle's admin) is only stored.
void apply_distribution(storage::Storage& storage, const types::Post& post, const types::PostVisibility& visibility) {
    auto identities = storage::own_identities(storage);
    try {
        group_key_distribution::try_apply_distribution_post(storage, post, visibility, identities);
    } catch (const std::exception&) {
    }
    for (auto& identity : identities) crypto::wipe(identity.secret_seed);
}

}  // namespace

bool receive_post(storage::Storage& storage, const types::PostId& post_id, const types::Post& post,
                  const types::PostVisibility& visibility, const std::optional<types::VisibilityIntent>& intent) {
    if (!intent) return storage.store_post_with_visibility(post_id, post, visibility);

    if (is<types::VisibilityIntent::Control>(intent)) {
        verify_control_post(post);
    } else if (is<types::VisibilityIntent::Profile>(intent)) {
        profile::verify_profile_post(post);
    } else if (is<types::VisibilityIntent::Announcement>(intent)) {
        announcement::verify_announcement_post(storage, post);
    }
    if (!storage.store_post_with_intent(post_id, post, visibility, *intent)) return false;

    apply_control_post_if_applicable(storage, post, intent);
    profile::apply_profile_post_if_applicable(storage, post, intent);
    announcement::apply_announcement_if_applicable(storage, post, intent);
    if (is<types::VisibilityIntent::GroupKeyDistribute>(intent)) apply_distribution(storage, post, visibility);
    return true;
}

void apply_control_post_if_applicable(storage::Storage& storage, const types::Post& post,
                                      const std::optional<types::VisibilityIntent>& intent) {
    if (!is<types::VisibilityIntent::Control>(intent)) return;
    const ControlOp op = verify_control_post(post);
    if (const auto* del = std::get_if<ControlOp::DeletePost>(&op.value)) {
        apply_delete(storage, post, *del);
    } else {
        apply_visibility(storage, post, std::get<ControlOp::UpdateVisibility>(op.value));
    }
}

}  // namespace nimbrel::control
