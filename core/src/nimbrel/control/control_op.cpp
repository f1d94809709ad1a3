// ControlOp's internally tagged form is read through a record whose fields are
// all optional, so the strict reader still refuses repeated keys and skips
// unknown ones; the tag and the required fields are checked afterwards.
#include "nimbrel/control/control_op.hpp"

#include <optional>

#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::control {

namespace {

// Used for "update_visibility" alone. The optionals tell an absent key from a zero value: a
// "timestamp_ms" of 0 is present and accepted, while a missing one is reported by name.
struct ControlOpFields {
    std::optional<std::string> op;
    std::optional<types::PostId> post_id;
    std::optional<types::PostVisibility> new_visibility;
    std::optional<std::uint64_t> timestamp_ms;
    std::optional<std::vector<std::uint8_t>> signature;
};

// The fields of a deletion: a "new_visibility" key is one its variant lacks,
// skipped unread like any other unknown key.
struct DeleteFields {
    std::optional<std::string> op;
    std::optional<types::PostId> post_id;
    std::optional<std::uint64_t> timestamp_ms;
    std::optional<std::vector<std::uint8_t>> signature;
};

// Both records carry the name "ControlOp", so the caller need not know which of the two was being
// read.
constexpr auto json_record(json::tag<DeleteFields>) {
    return json::record<DeleteFields>("ControlOp",
        json::field("op", &DeleteFields::op),
        json::field("post_id", &DeleteFields::post_id),
        json::field("timestamp_ms", &DeleteFields::timestamp_ms),
        json::field("signature", &DeleteFields::signature));
}

// These keys must stay in step with the ones write_control_op spells out by hand, since the writer
// does not use this table.
constexpr auto json_record(json::tag<ControlOpFields>) {
    return json::record<ControlOpFields>("ControlOp",
        json::field("op", &ControlOpFields::op),
        json::field("post_id", &ControlOpFields::post_id),
        json::field("new_visibility", &ControlOpFields::new_visibility),
        json::field("timestamp_ms", &ControlOpFields::timestamp_ms),
        json::field("signature", &ControlOpFields::signature));
}

// Starts the errors about the content's form. Signature errors from verify_control_op go without
// it.
constexpr std::string_view kInvalid = "control post content is not a valid ControlOp: ";

// The result refers into the optional, so the record must outlive its use. read_control_op copies
// the values into the op while the record is still in scope. An absent "post_id" gives the prefix
// followed by "missing field `post_id`".
template <class T>
const T& required(const std::optional<T>& v, std::string_view name) {
    if (!v) throw Error(std::string(kInvalid) + "missing field `" + std::string(name) + "`");
    return *v;
}

}  // namespace

// Builds the object by hand so that the tag comes first and the order is fixed. A deletion comes
// out as {"op":"delete_post","post_id":...,"timestamp_ms":...,"signature":...} with no spaces.
std::string write_control_op(const ControlOp& op) {
    std::string out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The choice is made at compile time because DeletePost has no new_visibility member.
            // A third alternative would land in the else branch, so it needs a branch of its own
            // here.
            if constexpr (std::is_same_v<T, ControlOp::DeletePost>) {
                out = R"({"op":"delete_post","post_id":)";
                json::write_to(out, v.post_id);
            } else {
                out = R"({"op":"update_visibility","post_id":)";
                json::write_to(out, v.post_id);
                out += R"(,"new_visibility":)";
                json::write_to(out, v.new_visibility);
            }
            out += R"(,"timestamp_ms":)";
            json::write_to(out, v.timestamp_ms);
            out += R"(,"signature":)";
            json::write_to(out, v.signature);
            out += '}';
        },
        op.value);
    return out;
}

// Reads the text up to twice: first with the deletion's fields to learn the tag, then, for a
// visibility change only, with the full set. A malformed "new_visibility" therefore fails an
// update but not a deletion.
ControlOp read_control_op(std::string_view text) {
    DeleteFields d;
    try {
        d = json::read<DeleteFields>(text);
    } catch (const Error& e) {
        throw Error(std::string(kInvalid) + e.what());
    }
    const std::string& tag = required(d.op, "op");
    if (tag == "delete_post") {
        // Braced initialisers run left to right, so with several keys missing the first in this
        // order is named: {"op":"delete_post"} alone reports "post_id".
        return ControlOp{ControlOp::DeletePost{required(d.post_id, "post_id"), required(d.timestamp_ms, "timestamp_ms"),
                                               required(d.signature, "signature")}};
    }
    if (tag == "update_visibility") {
        ControlOpFields f;
        try {
            // "new_visibility" was skipped in the first pass, so its value is parsed for the first
            // time here and can still fail.
            f = json::read<ControlOpFields>(text);
        } catch (const Error& e) {
            throw Error(std::string(kInvalid) + e.what());
        }
        return ControlOp{ControlOp::UpdateVisibility{
            required(f.post_id, "post_id"), required(f.new_visibility, "new_visibility"),
            required(f.timestamp_ms, "timestamp_ms"), required(f.signature, "signature")}};
    }
    throw Error(std::string(kInvalid) + "unknown variant `" + tag +
                "`, expected `delete_post` or `update_visibility`");
}

// Proves only that the author signed these exact fields. Whether the author also owns the target
// post is checked when the op is applied.
void verify_control_op(const types::NodeId& author, const ControlOp& op) {
    if (const auto* d = std::get_if<ControlOp::DeletePost>(&op.value)) {
        if (!crypto::verify_control_delete(author, d->post_id, d->timestamp_ms, d->signature)) {
            throw Error("invalid control-delete signature");
        }
        return;
    }
    const auto& u = std::get<ControlOp::UpdateVisibility>(op.value);
    if (!crypto::verify_control_visibility(author, u.post_id, u.new_visibility, u.timestamp_ms, u.signature)) {
        throw Error("invalid control-visibility signature");
    }
}

// The key checked against is the post's own author, so an op copied into somebody else's post
// fails.
ControlOp verify_control_post(const types::Post& post) {
    ControlOp op = read_control_op(post.content);
    verify_control_op(post.author, op);
    return op;
}

// The seed must belong to the author. That is not checked here; a mismatch shows up when the post
// is verified. The Control intent is not part of the returned post and has to travel beside it.
types::Post build_delete_control_post(const types::NodeId& author, const crypto::Seed& seed,
                                      const types::PostId& post_id) {
    // The clock is read once, so the signed time, the time in the op and the post's time are the
    // same number. A second reading could differ from the signed one and break the signature.
    const std::uint64_t now = runtime::system_clock()->now_ms();
    ControlOp op{ControlOp::DeletePost{post_id, now, crypto::sign_control_delete(seed, post_id, now)}};
    types::Post post;
    post.author = author;
    post.content = write_control_op(op);
    post.timestamp_ms = now;
    return post;
}

types::Post build_visibility_control_post(const types::NodeId& author, const crypto::Seed& seed,
                                          const types::PostId& post_id,
                                          const types::PostVisibility& new_visibility) {
    const std::uint64_t now = runtime::system_clock()->now_ms();
    // The signature covers the new visibility and the time, so both must go into the op exactly as
    // signed. Receivers also use this time to decide which of two changes is the newer.
    ControlOp op{ControlOp::UpdateVisibility{post_id, new_visibility, now,
                                             crypto::sign_control_visibility(seed, post_id, new_visibility, now)}};
    types::Post post;
    post.author = author;
    post.content = write_control_op(op);
    post.timestamp_ms = now;
    return post;
}

}  // namespace nimbrel::control
