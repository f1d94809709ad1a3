// Per-user sealing of key material: the key file, round trips, and refusals.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/util/error.hpp"
#include "temp_db.hpp"

using nimbrel::crypto::DataProtection;
using nimbrel::storage::testing::TempDir;

namespace {
// A fixed 32-byte pattern running from 1 to 218 (31 * 7 + 1) with no repeated byte, so a round
// trip that shifts, reorders or cuts bytes cannot compare equal.
std::vector<std::uint8_t> seed_bytes() {
    std::vector<std::uint8_t> seed(32);
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return seed;
}
}  // namespace

TEST(DataProtection, KeyFileIsPrivateAndSharedByLaterInstances) {
    TempDir dir;
    // Neither of these two folder levels is made by the test, so the code under test has to create
    // them and set the folder mode checked below.
    auto folder = dir.path() / "cfg" / "nimbrel";
    auto first = DataProtection::in_folder(folder);
    auto sealed = first->seal(seed_bytes(), "group seed");

    struct stat st{};
    ASSERT_EQ(::stat(first->key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second instance shares no state with the first except the folder, so unsealing works
    // only if the key was written to the file and read back.
    auto second = DataProtection::in_folder(folder);
    EXPECT_EQ(second->unseal(sealed, "group seed"), seed_bytes());
    // No temporary files are left beside the key.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(DataProtection, SealedValuesAreFreshNever32BytesAndRefuseTampering) {
    TempDir dir;
    auto dp = DataProtection::in_folder(dir.path());
    auto a = dp->seal(seed_bytes(), "p");
    auto b = dp->seal(seed_bytes(), "p");
    EXPECT_NE(a, b);  // random nonce
    // A raw seed is 32 bytes long, so a sealed one must have another length for the two to be told
    // apart by size.
    EXPECT_NE(a.size(), 32u);
    EXPECT_TRUE(DataProtection::looks_sealed(a));
    EXPECT_FALSE(DataProtection::looks_sealed(seed_bytes()));

    // The purpose text is bound into the sealed value: the right key with another purpose is
    // refused.
    EXPECT_THROW(dp->unseal(a, "other purpose"), nimbrel::Error);
    auto flipped = a;
    flipped.back() ^= 1;
    EXPECT_THROW(dp->unseal(flipped, "p"), nimbrel::Error);
    // An unsealed seed is refused too, not passed through unchanged.
    EXPECT_THROW(dp->unseal(seed_bytes(), "p"), nimbrel::Error);

    TempDir elsewhere;
    auto other_user = DataProtection::in_folder(elsewhere.path());
    EXPECT_THROW(other_user->unseal(a, "p"), nimbrel::Error);
}

TEST(DataProtection, DamagedKeyFileIsRefusedNotReplaced) {
    TempDir dir;
    {
        std::ofstream f(dir.path() / "data-protection.key", std::ios::binary);
        f << "short";
    }
    // Opening the folder succeeds even with a five-byte key file; the error comes on first use.
    // The file must keep its size, because writing a new key over it would make everything sealed
    // under the old one unreadable.
    auto dp = DataProtection::in_folder(dir.path());
    EXPECT_THROW(dp->seal(seed_bytes(), "p"), nimbrel::Error);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "data-protection.key"), 5u);
}

// A lost key is replaced by a fresh one on first use; the database must then
// refuse to open instead of reading every sealed seed as invalid.
TEST(DataProtection, ADatabaseSealedUnderAnotherKeyFailsToOpen) {
    nimbrel::storage::testing::TempDb t;
    nimbrel::types::PostingIdentity persona{{}, {}, "me", 1};
    persona.node_id[0] = 1;
    persona.secret_seed[0] = 2;
    {
        auto s = t.open();
        // The check value is absent in a new database and appears once the first seed is sealed.
        EXPECT_FALSE(s->get_setting(nimbrel::storage::kProtectionCheckSetting));
        s->upsert_posting_identity(persona);
        EXPECT_TRUE(s->get_setting(nimbrel::storage::kProtectionCheckSetting));
    }
    TempDir other;
    // Opens the same database file with the same options, changing only the key source, so a
    // failure can come only from the key.
    auto open_with = [&](std::shared_ptr<DataProtection> dp) {
        auto o = t.options();
        o.data_protection = std::move(dp);
        return nimbrel::storage::Storage::open(t.path(), o);
    };
    try {
        open_with(DataProtection::in_folder(other.path()));
        ADD_FAILURE() << "opened";
    } catch (const nimbrel::Error& e) {
        // rfind with position 0 tests for a prefix, so the message may carry further detail after
        // this text.
        EXPECT_EQ(std::string(e.what()).rfind("data protection key does not open this database's sealed seeds", 0), 0u);
    }

    // A file from before the check: an already sealed seed stands in for it.
    {
        auto s = t.open();
        s->db().exec("DELETE FROM settings");
    }
    // With the check value gone, the refusal has to come from the sealed seed itself.
    EXPECT_THROW(open_with(DataProtection::in_folder(other.path())), nimbrel::Error);
    {
        auto s = t.open();  // the right key: the check value is written
        EXPECT_TRUE(s->get_setting(nimbrel::storage::kProtectionCheckSetting));
        EXPECT_EQ(s->get_posting_identity(persona.node_id)->secret_seed, persona.secret_seed);
    }
    EXPECT_THROW(open_with(DataProtection::in_folder(other.path())), nimbrel::Error);
}
