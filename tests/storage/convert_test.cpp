// Row conversions every table area relies on: id BLOBs of exactly 32 bytes
// with the failure texts callers show, and the tolerant reader of JSON lists of
// hexadecimal node ids.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ids.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/util/hex.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::node;

namespace {

std::string hex_of(const nimbrel::types::NodeId& id) { return nimbrel::util::hex_encode(id); }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

TEST(Convert, IdBlobsMustBeExactly32Bytes) {
    for (std::size_t length : {0u, 31u, 33u}) {
        const std::vector<std::uint8_t> bytes(length, 7);
        try {
            blob_to_nodeid(bytes);
            ADD_FAILURE() << length;
        } catch (const nimbrel::Error& e) {
            EXPECT_EQ(std::string(e.what()), "invalid node id length: " + std::to_string(length));
        }
        try {
            blob_to_postid(bytes);
            ADD_FAILURE() << length;
        } catch (const nimbrel::Error& e) {
            EXPECT_EQ(std::string(e.what()), "invalid post id length: " + std::to_string(length));
        }
        EXPECT_FALSE(blob_to_id32(bytes));
    }
    const auto id = node(3);
    const std::vector<std::uint8_t> good(id.begin(), id.end());
    EXPECT_EQ(blob_to_nodeid(good), node(3));
    EXPECT_EQ(blob_to_postid(good), node(3));
}

TEST(Convert, AnchorListsSkipBadEntriesAndDegradeToEmpty) {
    const std::string a = hex_of(node(1));
    const std::string b = hex_of(node(2));
    std::string upper_b = b;
    for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string text;
        std::vector<nimbrel::types::NodeId> expected;
    };
    const Case cases[] = {
        {"[]", {}},
        {"not json", {}},
        {"", {}},
        {"[1,2]", {}},
        {"{\"a\":" + in_quotes(a) + "}", {}},
        // One element that is not a string spoils the whole list.
        {"[" + in_quotes(a) + ",3]", {}},
        // 63 digits (odd) and 62 digits (31 bytes) are skipped, the rest kept in order.
        {"[" + in_quotes(a) + "," + in_quotes(a.substr(0, 63)) + "," + in_quotes(a.substr(0, 62)) + "]", {node(1)}},
        {"[" + in_quotes("zz" + a.substr(2)) + "," + in_quotes(b) + "]", {node(2)}},
        // Upper-case digits read; a repeated id comes back as often as it occurs.
        {"[" + in_quotes(upper_b) + "," + in_quotes(a) + "," + in_quotes(b) + "]", {node(2), node(1), node(2)}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_anchors_json(c.text), c.expected) << c.text;
}

TEST(Convert, IdListTextIsCompactLowercaseAndReadsBack) {
    const std::vector ids{node(0xab), node(1)};
    const std::string text = node_ids_to_json(ids);
    EXPECT_EQ(text, "[" + in_quotes(hex_of(node(0xab))) + "," + in_quotes(hex_of(node(1))) + "]");
    EXPECT_EQ(text.find_first_of("ABCDEF "), std::string::npos);
    EXPECT_EQ(parse_anchors_json(text), ids);
    EXPECT_EQ(node_ids_to_json({}), "[]");
}
