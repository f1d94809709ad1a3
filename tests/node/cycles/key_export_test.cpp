// The key file seen from outside: its export as 64 lowercase digits, the
// export's error without a file, and the import's refusals (a key already
// there, a wrong length, an odd number of digits) and its owner-only file
// that a node then opens with.
#include "nimbrel/node/key_export.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "nimbrel/node/key_file.hpp"
#include "nimbrel/util/hex.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

namespace fs = std::filesystem;

class KeyExportTest : public NodesTest {
protected:
    static std::vector<std::uint8_t> bytes_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(KeyExportTest, TheExportIsTheKeyFileIn64LowercaseDigitsTwiceTheSame) {
    auto& a = add_node();
    const std::string hex = export_identity_hex(*a.node);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(export_identity_hex(*a.node), hex);
    EXPECT_EQ(util::hex_decode(hex), bytes_of(a.dir / kKeyFileName));
    // The endpoint's own address names the node.
    EXPECT_EQ(endpoint_addr(*a.node).node_id, a->node_id);

    fs::remove(a.dir / kKeyFileName);
    const std::string error = error_of([&] { export_identity_hex(*a.node); });
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(KeyExportTest, AnImportRefusesAKeyAlreadyThereAndWrongTextAndWritesAnOwnerOnlyFile) {
    auto& a = add_node();
    const std::string hex = export_identity_hex(*a.node);
    const auto before = bytes_of(a.dir / kKeyFileName);
    std::string other = hex;
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(error_of([&] { import_identity(a.dir, other); }),
              "identity.key already exists in \"" + a.dir.string() + "\" — refusing to overwrite");
    EXPECT_EQ(bytes_of(a.dir / kKeyFileName), before);

    const fs::path fresh = root.path() / "imported" / "identity";
    EXPECT_EQ(error_of([&] { import_identity(fresh, hex.substr(0, 62)); }),
              "key must be exactly 32 bytes (64 hex chars), got 31 bytes");
    EXPECT_EQ(error_of([&] { import_identity(fresh, hex.substr(0, 63)); }), "Odd number of digits");
    EXPECT_FALSE(fs::exists(fresh / kKeyFileName));

    EXPECT_EQ(error_of([&] { import_identity(fresh, other); }), "");
    struct stat st {};
    ASSERT_EQ(::stat((fresh / kKeyFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(util::hex_encode(bytes_of(fresh / kKeyFileName)), other);
    // A node opened on the folder has the imported identity.
    EXPECT_EQ(util::hex_encode(load_or_create_key(fresh / kKeyFileName).seed), other);
}

}  // namespace
}  // namespace nimbrel::node::test
