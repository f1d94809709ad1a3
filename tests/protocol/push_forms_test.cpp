// Visibility and circle-profile pushes: every key required, the seven-element
// array form, byte lists bounded to 0..255.
#include <string>

#include <gtest/gtest.h>

#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

std::string ids(int byte) {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(byte);
    return s + "]";
}

TEST(PushForms, CircleProfileUpdateNeedsEverySevenKeys) {
    CircleProfileUpdatePayload p;
    p.author.fill(1);
    p.circle_name = "close friends";
    p.group_id.fill(2);
    p.epoch = 3;
    p.encrypted_payload = "AAAA";
    p.wrapped_cek = {0, 255};
    p.updated_at = 9;
    const std::string text = encode_payload(p);
    EXPECT_EQ(text, R"({"author":)" + ids(1) + R"(,"circle_name":"close friends","group_id":)" + ids(2) +
                        R"(,"epoch":3,"encrypted_payload":"AAAA","wrapped_cek":[0,255],"updated_at":9})");
    EXPECT_EQ(decode_payload<CircleProfileUpdatePayload>(text), p);
    const std::string array = "[" + ids(1) + R"(,"close friends",)" + ids(2) + R"(,3,"AAAA",[0,255],9])";
    EXPECT_EQ(decode_payload<CircleProfileUpdatePayload>(array), p);
    EXPECT_THROW(decode_payload<CircleProfileUpdatePayload>(text.substr(0, text.find(R"(,"updated_at")")) + "}"), Error);
    EXPECT_THROW(decode_payload<CircleProfileUpdatePayload>(array.substr(0, array.rfind(',')) + "]"), Error);
    for (const char* bad : {"[0,256]", "[0,-1]"}) {
        std::string t = text;
        t.replace(t.find("[0,255]"), 7, bad);
        EXPECT_THROW(decode_payload<CircleProfileUpdatePayload>(t), Error) << bad;
    }
}

TEST(PushForms, VisibilityUpdatesListIsRequired) {
    EXPECT_EQ(encode_payload(VisibilityUpdatePayload{}), R"({"updates":[]})");
    EXPECT_THROW(decode_payload<VisibilityUpdatePayload>("{}"), Error);
    VisibilityUpdatePayload p;
    p.updates.push_back({});
    p.updates[0].post_id.fill(4);
    EXPECT_EQ(decode_payload<VisibilityUpdatePayload>(encode_payload(p)), p);
}

}  // namespace
}  // namespace nimbrel::protocol
