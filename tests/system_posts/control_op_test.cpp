// Control operations: the written form, the strict reader and the signature
// check against the post's author.
#include <gtest/gtest.h>

#include <string>

#include "keys.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel {
namespace {

using post_testing::make_key;

// A string counts as a key when a colon directly follows its closing quote, so {"op":"x","a":[1]}
// gives "op,a,": the value "x" is followed by a comma and dropped. Escaped quotes are not
// recognised, so the input must have none.
std::string keys_of(const std::string& json) {
    // Top-level keys in order, for objects without nested objects before them.
    std::string out;
    int depth = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        // Strings deeper down are passed over character by character. At the top level the index
        // jumps to the closing quote, so that it is not taken for the start of another string.
        if (c == '"' && depth == 1) {
            std::size_t end = json.find('"', i + 1);
            if (json[end + 1] == ':') out += json.substr(i + 1, end - i - 1) + ",";
            i = end;
        }
    }
    return out;
}

TEST(ControlOp, BuiltPostsCarryTheirKeysInOrderAndVerify) {
    auto author = make_key();
    types::PostId target{};
    // A nonzero byte sets this id apart from a default one, so an id lost on the way would be
    // noticed.
    target[0] = 7;
    auto del = control::build_delete_control_post(author.id, author.seed, target);
    EXPECT_EQ(keys_of(del.content), "op,post_id,timestamp_ms,signature,");
    EXPECT_EQ(del.content.rfind(R"({"op":"delete_post",)", 0), 0u);
    auto op = control::verify_control_post(del);
    // std::get throws if the operation was read as another kind, which fails the test.
    const auto& d = std::get<control::ControlOp::DeletePost>(op.value);
    EXPECT_EQ(d.post_id, target);
    // The time inside the signed content and the time of the post itself must be the same.
    EXPECT_EQ(d.timestamp_ms, del.timestamp_ms);
    EXPECT_TRUE(del.attachments.empty());

    types::PostVisibility vis{types::PostVisibility::Encrypted{{types::WrappedKey{author.id, {1, 2, 3}}}}};
    auto upd = control::build_visibility_control_post(author.id, author.seed, target, vis);
    EXPECT_EQ(keys_of(upd.content), "op,post_id,new_visibility,timestamp_ms,signature,");
    auto op2 = control::verify_control_post(upd);
    EXPECT_EQ(std::get<control::ControlOp::UpdateVisibility>(op2.value).new_visibility, vis);
    // Written form reads back to the same bytes.
    EXPECT_EQ(control::write_control_op(control::read_control_op(upd.content)), upd.content);
}

TEST(ControlOp, ReaderAcceptsAnyOrderAndUnknownKeys) {
    auto author = make_key();
    auto del = control::build_delete_control_post(author.id, author.seed, types::PostId{});
    auto op = control::read_control_op(del.content);
    const auto& d = std::get<control::ControlOp::DeletePost>(op.value);
    // The keys are the builder's, but with op last and an unknown nested object first, so the
    // reader cannot depend on seeing the operation's kind before its fields.
    std::string reordered = R"({"extra":{"a":[1]},"timestamp_ms":)" + std::to_string(d.timestamp_ms) +
                            R"(,"signature":)" + json::write(d.signature) + R"(,"post_id":)" +
                            json::write(d.post_id) + R"(,"op":"delete_post"})";
    auto again = control::read_control_op(reordered);
    EXPECT_EQ(again, op);
    types::Post p = del;
    p.content = reordered;
    // The old signature still holds although the JSON text has changed: it covers the operation's
    // values, not the bytes of the content.
    EXPECT_NO_THROW(control::verify_control_post(p));

    // A deletion lacks new_visibility: the key is ignored whatever it holds.
    for (const char* value : {R"("Public")", R"({"Nonsense":1})", "[1,2]"}) {
        SCOPED_TRACE(value);
        std::string with_visibility = reordered;
        // Position 1 is just after the opening brace, so the added key comes before all the
        // others.
        with_visibility.insert(1, std::string(R"("new_visibility":)") + value + ",");
        EXPECT_EQ(control::read_control_op(with_visibility), op);
    }
}

TEST(ControlOp, UnreadableContentsFailWithTheControlText) {
    const std::string zeros = json::write(types::PostId{});
    // In turn: no JSON, an array instead of an object, text that breaks off, and an object without
    // op whose id has a single element.
    const char* cases[] = {
        "not json",
        "[]",
        R"({"op":"erase","post_id":)",
        R"({"post_id":[0],"timestamp_ms":1,"signature":[]})",
    };
    std::vector<std::string> inputs(std::begin(cases), std::end(cases));
    inputs.push_back(R"({"op":"delete_post","post_id":)" + zeros + R"(,"signature":[]})");            // no time
    // The remaining inputs have an unknown operation name, a visibility update without its new
    // visibility, and a repeated op key. The repetition is refused even though both values agree,
    // unlike unknown keys, which are ignored.
    inputs.push_back(R"({"op":"remove_post","post_id":)" + zeros + R"(,"timestamp_ms":1,"signature":[]})");
    inputs.push_back(R"({"op":"update_visibility","post_id":)" + zeros + R"(,"timestamp_ms":1,"signature":[]})");
    inputs.push_back(R"({"op":"delete_post","op":"delete_post","post_id":)" + zeros +
                     R"(,"timestamp_ms":1,"signature":[]})");
    for (const auto& in : inputs) {
        try {
            control::read_control_op(in);
            ADD_FAILURE() << "accepted: " << in;
        } catch (const Error& e) {
            // All these failures share one prefix, whether the JSON or a field is at fault; the
            // detail after it is left open.
            EXPECT_EQ(std::string(e.what()).rfind("control post content is not a valid ControlOp: ", 0), 0u)
                << e.what();
        }
    }
}

TEST(ControlOp, SignatureByAnotherKeyIsRefused) {
    auto author = make_key();
    auto other = make_key();
    types::PostId target{};
    // The post is built entirely with the other key, and only then is its author replaced. The
    // signature itself is well formed, but it is checked against the key of the author now named
    // in the post.
    auto del = control::build_delete_control_post(other.id, other.seed, target);
    del.author = author.id;
    try {
        control::verify_control_post(del);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid control-delete signature");
    }
    // The visibility update is checked separately because each kind of operation reports a bad
    // signature with its own text.
    auto upd = control::build_visibility_control_post(other.id, other.seed, target, types::PostVisibility{});
    upd.author = author.id;
    try {
        control::verify_control_post(upd);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid control-visibility signature");
    }
}

}  // namespace
}  // namespace nimbrel
