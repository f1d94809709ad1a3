// The control operation carried by a Control post (deleting or changing the
// visibility of one of the author's posts): its JSON form, tagged by "op", its
// signature check, and the builders of the author's own control posts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::control {

struct ControlOp {
    struct DeletePost {
        types::PostId post_id{};
        std::uint64_t timestamp_ms = 0;
        std::vector<std::uint8_t> signature;
        bool operator==(const DeletePost&) const = default;
    };
    struct UpdateVisibility {
        types::PostId post_id{};
        types::PostVisibility new_visibility;
        std::uint64_t timestamp_ms = 0;
        std::vector<std::uint8_t> signature;
        bool operator==(const UpdateVisibility&) const = default;
    };
    std::variant<DeletePost, UpdateVisibility> value;
    bool operator==(const ControlOp&) const = default;
};

// Compact JSON: "op" first, then the variant's fields in their order.
std::string write_control_op(const ControlOp& op);
// Keys in any order, unknown keys ignored; a repeated or missing key or an
// unknown "op" fails with "control post content is not a valid ControlOp: ...".
ControlOp read_control_op(std::string_view text);

// Fails with "invalid control-delete signature" / "invalid control-visibility
// signature" unless the op is signed by `author`.
void verify_control_op(const types::NodeId& author, const ControlOp& op);
// Reads the post's content and checks it against the post's author.
ControlOp verify_control_post(const types::Post& post);

types::Post build_delete_control_post(const types::NodeId& author, const crypto::Seed& seed,
                                      const types::PostId& post_id);
types::Post build_visibility_control_post(const types::NodeId& author, const crypto::Seed& seed,
                                          const types::PostId& post_id,
                                          const types::PostVisibility& new_visibility);

}  // namespace nimbrel::control
