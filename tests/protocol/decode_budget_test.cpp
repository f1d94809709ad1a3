// What decoding a received record may cost: a body within its frame cap but
// made of empty list elements is refused with a fixed error before its
// decoded form outgrows a small multiple of the bytes received, while real
// records of the same size decode.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alloc_probe.hpp"
#include "payload_test_helpers.hpp"
#include "nimbrel/json/reader.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

using payload_testing::ids;

constexpr std::size_t kEightMiB = 8u << 20;

// A list of `element` repeated until the body is about `size` bytes.
std::string filled_list(const std::string& element, std::size_t size) {
    std::string list = "[";
    list.reserve(size + element.size() + 2);
    while (list.size() + element.size() + 2 < size) {
        if (list.size() > 1) list += ',';
        list += element;
    }
    return list + "]";
}

std::string diff_with_ops(const std::string& ops) {
    return R"({"post_id":)" + ids(1) + R"(,"author":)" + ids(2) + R"(,"ops":)" + ops + R"(,"timestamp_ms":1})";
}

struct Outcome {
    std::string error;  // empty when the body decoded
    std::size_t peak = 0;
};

template <class T>
Outcome decode_watched(const std::string& body) {
    Outcome out;
    test::AllocProbe probe;
    try {
        const T value = decode_payload<T>(body);
        out.peak = probe.peak();
    } catch (const Error& e) {
        out.peak = probe.peak();
        out.error = e.what();
    }
    return out;
}

TEST(DecodeBudget, ListsOfEmptyElementsAreRefusedEarly) {
    // Each empty op or string costs tens of bytes decoded for three on the
    // wire; unchecked, an 8 MiB diff of them once took about 100 times its size.
    struct Case {
        const char* what;
        std::string body;
        Outcome outcome;
    };
    const std::string diff = diff_with_ops(filled_list(R"("")", kEightMiB));
    const std::string checkin =
        R"({"node_id":)" + ids(3) + R"(,"addresses":)" + filled_list(R"("")", kEightMiB) + R"(,"peer_addresses":[]})";
    const Case cases[] = {
        {"diff of empty ops", diff, decode_watched<BlobHeaderDiffPayload>(diff)},
        {"check-in of empty addresses", checkin, decode_watched<SocialCheckinPayload>(checkin)},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(c.outcome.error, testing::StartsWith(std::string(json::kOverBudget) + " at line 1 column "))
            << c.what;
        // The lists may take four times the body; while the last one grows,
        // its old buffer is held too.
        EXPECT_LT(c.outcome.peak, 2 * json::Reader::kBudgetFactor * c.body.size()) << c.what;
    }
}

TEST(DecodeBudget, RealRecordsOfTheSameSizeDecode) {
    const std::string split = R"({"ThreadSplit":{"new_post_id":)" + ids(4) + "}}";
    const std::string slot = R"({"WriteReceiptSlot":{"post_id":)" + ids(5) + R"(,"slot_index":3,"data":[1,2,3]}})";
    const std::string diff = diff_with_ops(filled_list(split + "," + slot, kEightMiB));
    const Outcome diff_outcome = decode_watched<BlobHeaderDiffPayload>(diff);
    EXPECT_EQ(diff_outcome.error, "");
    EXPECT_LT(diff_outcome.peak, 4 * diff.size());

    const std::string checkin = R"({"node_id":)" + ids(3) + R"(,"addresses":)" +
                                filled_list(R"("203.0.113.77:4433")", kEightMiB) + R"(,"peer_addresses":[]})";
    const Outcome checkin_outcome = decode_watched<SocialCheckinPayload>(checkin);
    EXPECT_EQ(checkin_outcome.error, "");
    EXPECT_LT(checkin_outcome.peak, 4 * checkin.size());
}

TEST(DecodeBudget, SmallRecordsAreNeverRefused) {
    // Below the floor a short list of empty elements is harmless and reads.
    const auto diff = decode_payload<BlobHeaderDiffPayload>(diff_with_ops(filled_list(R"("")", 3000)));
    EXPECT_EQ(diff.ops.size(), 999u);
}

}  // namespace
}  // namespace nimbrel::protocol
