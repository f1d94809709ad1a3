// One edit of an engagement header. An operation named by a later version
// reads as Unknown whatever well-formed value it carries, so that one new
// operation does not fail the whole diff; Unknown is written back as
// "Unknown". The operations with data are boxed: a diff is a list of many
// operations, and each costs a tag and a pointer, not the largest of them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/policy.hpp"
#include "nimbrel/util/box.hpp"

namespace nimbrel::types {

// Models one change to a post's engagement header as a tagged union, together with the tables that
// map it to and from JSON. Each operation is a small struct held in value. Those with several
// fields, and ThreadSplit, have a json_record listing their keys, while those wrapping a single
// reaction, comment or policy reuse that type's own description. json_enum ties the names to the
// alternatives, so a new operation needs a struct, a place in the variant and an entry there, plus
// a json_record if it is a struct variant.
struct BlobHeaderDiffOp {
    struct AddReaction {
        Reaction reaction;
        bool operator==(const AddReaction&) const = default;
    };
    // Names the reaction by reactor, emoji and post, without the timestamp or signature that a
    // full Reaction carries.
    struct RemoveReaction {
        NodeId reactor{};
        std::string emoji;
        PostId post_id{};
        bool operator==(const RemoveReaction&) const = default;
    };
    struct AddComment {
        InlineComment comment;
        bool operator==(const AddComment&) const = default;
    };
    // author, post_id and timestamp_ms repeat fields of InlineComment and point at an existing
    // comment, so timestamp_ms is not the place for the time of the edit. Only new_content is new.
    struct EditComment {
        NodeId author{};
        PostId post_id{};
        std::uint64_t timestamp_ms = 0;
        std::string new_content;
        bool operator==(const EditComment&) const = default;
    };
    struct DeleteComment {
        NodeId author{};
        PostId post_id{};
        std::uint64_t timestamp_ms = 0;
        bool operator==(const DeleteComment&) const = default;
    };
    struct SetPolicy {
        CommentPolicy policy;
        bool operator==(const SetPolicy&) const = default;
    };
    struct ThreadSplit {
        PostId new_post_id{};
        bool operator==(const ThreadSplit&) const = default;
    };
    // Has the same fields as WriteCommentSlot but stays a separate type, so the alternative held
    // in the variant tells which kind of slot is written. data is carried as plain bytes and not
    // interpreted here.
    struct WriteReceiptSlot {
        PostId post_id{};
        std::uint32_t slot_index = 0;
        std::vector<std::uint8_t> data;
        bool operator==(const WriteReceiptSlot&) const = default;
    };
    struct WriteCommentSlot {
        PostId post_id{};
        std::uint32_t slot_index = 0;
        std::vector<std::uint8_t> data;
        bool operator==(const WriteCommentSlot&) const = default;
    };
    // count is a key of its own and is not derived from slots, so code that builds this operation
    // has to set both.
    struct AddCommentSlots {
        PostId post_id{};
        std::uint32_t count = 0;
        std::vector<std::vector<std::uint8_t>> slots;
        bool operator==(const AddCommentSlots&) const = default;
    };
    // Keeps neither the name nor the value that was read, so two Unknowns compare equal even if
    // they came from different operations.
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };

    template <class T>
    using Box = util::Box<T>;
    // Default construction of a std::variant picks the first alternative, here the boxed
    // AddReaction and not Unknown, so the order matters to code that default-constructs an
    // operation. Unknown has no data and is held without a box.
    std::variant<Box<AddReaction>, Box<RemoveReaction>, Box<AddComment>, Box<EditComment>, Box<DeleteComment>,
                 Box<SetPolicy>, Box<ThreadSplit>, Box<WriteReceiptSlot>, Box<WriteCommentSlot>,
                 Box<AddCommentSlots>, Unknown>
        value;
    bool operator==(const BlobHeaderDiffOp&) const = default;
};

// The json_record overloads are told apart by their tag type alone. They sit in the namespace of
// the types they describe, where argument-dependent lookup through json::tag can find them. The
// quoted names are the JSON keys, so renaming a C++ member is harmless while changing a string
// changes the format.
constexpr auto json_record(json::tag<BlobHeaderDiffOp::RemoveReaction>) {
    using V = BlobHeaderDiffOp::RemoveReaction;
    return json::record<V>("RemoveReaction", json::field("reactor", &V::reactor), json::field("emoji", &V::emoji),
                           json::field("post_id", &V::post_id));
}

constexpr auto json_record(json::tag<BlobHeaderDiffOp::EditComment>) {
    using V = BlobHeaderDiffOp::EditComment;
    return json::record<V>("EditComment", json::field("author", &V::author), json::field("post_id", &V::post_id),
                           json::field("timestamp_ms", &V::timestamp_ms), json::field("new_content", &V::new_content));
}

constexpr auto json_record(json::tag<BlobHeaderDiffOp::DeleteComment>) {
    using V = BlobHeaderDiffOp::DeleteComment;
    return json::record<V>("DeleteComment", json::field("author", &V::author), json::field("post_id", &V::post_id),
                           json::field("timestamp_ms", &V::timestamp_ms));
}

constexpr auto json_record(json::tag<BlobHeaderDiffOp::ThreadSplit>) {
    using V = BlobHeaderDiffOp::ThreadSplit;
    return json::record<V>("ThreadSplit", json::field("new_post_id", &V::new_post_id));
}

constexpr auto json_record(json::tag<BlobHeaderDiffOp::WriteReceiptSlot>) {
    using V = BlobHeaderDiffOp::WriteReceiptSlot;
    return json::record<V>("WriteReceiptSlot", json::field("post_id", &V::post_id),
                           json::field("slot_index", &V::slot_index), json::field("data", &V::data));
}

constexpr auto json_record(json::tag<BlobHeaderDiffOp::WriteCommentSlot>) {
    using V = BlobHeaderDiffOp::WriteCommentSlot;
    return json::record<V>("WriteCommentSlot", json::field("post_id", &V::post_id),
                           json::field("slot_index", &V::slot_index), json::field("data", &V::data));
}

constexpr auto json_record(json::tag<BlobHeaderDiffOp::AddCommentSlots>) {
    using V = BlobHeaderDiffOp::AddCommentSlots;
    return json::record<V>("AddCommentSlots", json::field("post_id", &V::post_id), json::field("count", &V::count),
                           json::field("slots", &V::slots));
}

// newtype_variant entries name the one member that stands for the whole operation, so AddReaction
// carries the Reaction itself without a "reaction" key around it. struct_variant entries rely on
// the json_record overloads above. Only Unknown is marked as_fallback, which makes it the landing
// place for unrecognised names.
constexpr auto json_enum(json::tag<BlobHeaderDiffOp>) {
    using O = BlobHeaderDiffOp;
    return json::variant_enum<O>("BlobHeaderDiffOp", &O::value,
        json::newtype_variant<O::AddReaction>("AddReaction", &O::AddReaction::reaction),
        json::struct_variant<O::RemoveReaction>("RemoveReaction"),
        json::newtype_variant<O::AddComment>("AddComment", &O::AddComment::comment),
        json::struct_variant<O::EditComment>("EditComment"),
        json::struct_variant<O::DeleteComment>("DeleteComment"),
        json::newtype_variant<O::SetPolicy>("SetPolicy", &O::SetPolicy::policy),
        json::struct_variant<O::ThreadSplit>("ThreadSplit"),
        json::struct_variant<O::WriteReceiptSlot>("WriteReceiptSlot"),
        json::struct_variant<O::WriteCommentSlot>("WriteCommentSlot"),
        json::struct_variant<O::AddCommentSlots>("AddCommentSlots"),
        json::unit_variant<O::Unknown>("Unknown").as_fallback());
}

}  // namespace nimbrel::types
