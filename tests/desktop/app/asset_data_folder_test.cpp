// The asset scheme's scope over the running data folder: a blob file in the
// blob store's layout is served; the databases, meta.json, active_identity,
// key files and misnamed blobs are not, nor is the web view's store, nor a
// link planted in a blob folder.
#include "app_fixture.hpp"
#include "shell/asset_scope.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::app::test {
namespace {

using shell::AssetScope;

TEST(AssetDataFolderTest, OnlyBlobFilesOfTheDataFolderAreServed) {
    TempFolder temp;
    const fs::path user = temp.path() / "user";
    const fs::path data = temp.path() / "beside" / "nimbrel-data";
    const fs::path ident = data / "identities" / std::string(64, 'e');
    const std::string blob = "ab" + std::string(62, '1');
    write_file(ident / "blobs" / "ab" / blob, "image");
    write_file(ident / "blobs" / "cd" / blob, "wrong shard");
    write_file(ident / "blobs" / "ab" / ("AB" + std::string(62, '1')), "upper case");
    write_file(ident / "nimbrel.db", "db");
    write_file(ident / "nimbrel.db-wal", "wal");
    write_file(ident / "nimbrel.db-shm", "shm");
    write_file(ident / "meta.json", "{}");
    write_file(ident / "identity.key", "key");
    write_file(data / "active_identity", "x");
    write_file(user / "webview" / "store" / "cookies", "c");
    const std::string planted = "ab" + std::string(62, '2');
    fs::create_symlink(ident / "nimbrel.db", ident / "blobs" / "ab" / planted);
    // A data folder inside the user folder is judged by the same rule.
    const fs::path inner = user / "nimbrel-data";
    write_file(inner / "identities" / "x" / "nimbrel.db", "db");
    write_file(inner / "identities" / "x" / "blobs" / "ab" / blob, "image");

    auto request = [](const fs::path& p) {
        return shell::asset_url_for(p.string()).substr(std::string("asset://localhost").size());
    };
    struct Case {
        fs::path path;
        bool served;
    };
    for (const auto& [dir, cases] : std::vector<std::pair<fs::path, std::vector<Case>>>{
             {data,
              {{ident / "blobs" / "ab" / blob, true},
               {ident / "blobs" / "cd" / blob, false},
               {ident / "blobs" / "ab" / ("AB" + std::string(62, '1')), false},
               {ident / "nimbrel.db", false},
               {ident / "nimbrel.db-wal", false},
               {ident / "nimbrel.db-shm", false},
               {ident / "meta.json", false},
               {ident / "identity.key", false},
               {data / "active_identity", false},
               {ident / "blobs" / "ab" / planted, false},
               {user / "webview" / "store" / "cookies", false}}},
             {inner,
              {{inner / "identities" / "x" / "blobs" / "ab" / blob, true},
               {inner / "identities" / "x" / "nimbrel.db", false}}}}) {
        AssetScope scope = AssetScope::for_app(user, dir);
        for (const auto& c : cases) {
            bool served = false;
            try {
                auto opened = scope.open(request(c.path));
                ::close(opened.fd);
                served = true;
            } catch (const nimbrel::Error&) {
            }
            EXPECT_EQ(served, c.served) << c.path;
        }
    }
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
