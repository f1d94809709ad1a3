// Window-free checks of the shell's policies: the asset scope on a real
// folder tree with symbolic links, the escaping of asset addresses, the
// address rules for links and navigation, and the sleep-detection rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nimbrel/util/error.hpp"
#include "shell/asset_scope.hpp"
#include "shell/sleep_detector.hpp"
#include "shell/url_policy.hpp"

using namespace nimbrel::desktop::shell;
namespace fs = std::filesystem;

namespace {

class AssetScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("nimbrel-assets-" + std::to_string(::getpid()));
        fs::remove_all(base);
        root = base / "root";
        other = base / "other";
        fs::create_directories(root / "media");
        fs::create_directories(other);
        fs::create_directories(base / "root-evil");
        write(root / "media" / "a b%.png", "png");
        write(root / "identity.key", "secret");
        write(root / "seed.key", "secret");
        write(other / "outside.png", "png");
        write(base / "root-evil" / "x.png", "png");
        fs::create_symlink(other / "outside.png", root / "media" / "link-out.png");
        fs::create_symlink(root / "media" / "a b%.png", root / "link-in.png");
        fs::create_symlink(other, root / "dir-out");
        fs::create_symlink(root, base / "root-link");
        ::mkfifo((root / "fifo").c_str(), 0600);
    }
    void TearDown() override { fs::remove_all(base); }

    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    // The request path of the asset address of `path`.
    static std::string request_path(const std::string& path) {
        return asset_url_for(path).substr(std::string("asset://localhost").size());
    }

    fs::path base, root, other;
};

TEST_F(AssetScopeTest, ServesOnlyRegularFilesInsideTheRoots) {
    AssetScope scope({root});
    struct Case {
        std::string path;
        bool served;
    };
    const Case cases[] = {
        {(root / "media" / "a b%.png").string(), true},
        {(root / "link-in.png").string(), true},
        {(base / "root-link" / "media" / "a b%.png").string(), true},  // a linked root resolves inside
        {(root / "media" / ".." / "media" / "a b%.png").string(), false},
        {(root / "." / "media" / "a b%.png").string(), false},
        {(root / "media" / "link-out.png").string(), false},
        {(root / "dir-out" / "outside.png").string(), false},
        {(other / "outside.png").string(), false},
        {(base / "root-evil" / "x.png").string(), false},  // shares the root's name as a prefix only
        {(root / "identity.key").string(), false},
        {(root / "seed.key").string(), false},
        {(root / "media").string(), false},
        {root.string(), false},
        {(root / "fifo").string(), false},
        {(root / "missing.png").string(), false},
        {"media/a b%.png", false},  // not absolute
    };
    for (const auto& c : cases) {
        if (c.served) {
            OpenedAsset asset = scope.open(request_path(c.path));
            EXPECT_GE(asset.fd, 0) << c.path;
            EXPECT_EQ(asset.size, 3u) << c.path;
            ::close(asset.fd);
        } else {
            EXPECT_THROW(scope.open(request_path(c.path)), nimbrel::Error) << c.path;
        }
    }
}

TEST_F(AssetScopeTest, RefusesNulAndMalformedEscapes) {
    AssetScope scope({root});
    std::string good = request_path((root / "media" / "a b%.png").string());
    EXPECT_THROW(scope.open(good + "%00"), nimbrel::Error);
    EXPECT_THROW(scope.open(good.substr(0, good.size() - 1) + "%"), nimbrel::Error);
    EXPECT_THROW(scope.open(good + "%zz"), nimbrel::Error);
    EXPECT_THROW(scope.open(""), nimbrel::Error);
    // A root that does not exist serves nothing and does not fail the others.
    AssetScope two({base / "absent", root});
    OpenedAsset asset = two.open(good);
    ::close(asset.fd);
}

// A folder on the path swapped for a link to outside the scope, over and over
// while files are opened: what is served is only ever the file that was
// judged, never the one the link leads to.
TEST_F(AssetScopeTest, AFolderSwappedForALinkNeverServesWhatTheLinkReaches) {
    fs::create_directories(root / "album");
    write(root / "album" / "photo.png", "inside");
    fs::create_directories(other / "album");
    write(other / "album" / "photo.png", "outside");
    fs::create_symlink(other / "album", root / "album-link");
    fs::create_directories(root / "parked");
    AssetScope scope({root});
    std::string request = request_path((root / "album" / "photo.png").string());

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        // Each turn: the real folder steps aside and the link takes its
        // name, then the other way round (two atomic renames each).
        const fs::path album = root / "album", link = root / "album-link", parked = root / "parked" / "album";
        while (!stop.load()) {
            fs::rename(album, parked);
            fs::rename(link, album);
            fs::rename(album, link);
            fs::rename(parked, album);
            swaps.fetch_add(1);
        }
    });
    int served = 0, outside = 0;
    for (int i = 0; i < 20000 && (i < 2000 || swaps.load() < 200); ++i) {
        try {
            OpenedAsset asset = scope.open(request);
            char text[16] = {};
            ssize_t n = ::read(asset.fd, text, sizeof text - 1);
            ::close(asset.fd);
            ++served;
            if (n > 0 && std::string(text, static_cast<std::size_t>(n)) == "outside") ++outside;
        } catch (const nimbrel::Error&) {
            // Refused mid-swap: right.
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(outside, 0) << "of " << served << " served, with " << swaps.load() << " swaps";
    EXPECT_GT(swaps.load(), 0);
}

TEST(AssetUrl, EscapesEverySeparatorAndDecodesBack) {
    EXPECT_EQ(asset_url_for("/a b/c%d?e#f"), "asset://localhost/%2Fa%20b%2Fc%25d%3Fe%23f");
    EXPECT_EQ(percent_decode("%2Fa%20b%2fc%25d"), "/a b/c%d");
    std::string bytes = "/\xc3\xa9t\xc3\xa9/\x01";
    EXPECT_EQ(percent_decode(asset_url_for(bytes).substr(18)), bytes);
}

TEST(UrlPolicy, OnlyLowerCaseHttpSchemesLeaveTheApp) {
    for (const char* ok : {"https://", "https://example.org/a?b=1&c='d'", "http://127.0.0.1:8080/"}) {
        EXPECT_TRUE(is_web_url(ok)) << ok;
    }
    for (const char* bad : {"HTTPS://example.org", "Http://x", " https://x", "ftp://x", "file:///etc/passwd",
                            "mailto:a@b", "javascript:alert(1)", "example.org", "https:/x", ""}) {
        EXPECT_FALSE(is_web_url(bad)) << bad;
    }
}

TEST(UrlPolicy, AppOriginIsSchemeAndHostExactly) {
    for (const char* ok : {"app://main", "app://main/", "app://main/index.html?x#y", "app://main?q", "app://main#f"}) {
        EXPECT_TRUE(is_app_origin(ok)) << ok;
    }
    for (const char* bad : {"app://main.evil/", "app://main:80/", "app://mainx/", "app://other/", "APP://main/",
                            "asset://localhost/", "http://main/", "about:blank", "about:srcdoc", ""}) {
        EXPECT_FALSE(is_app_origin(bad)) << bad;
    }
}

TEST(SleepDetector, ReportsAGrowingGapBetweenBootAndMonotonicClocks) {
    using namespace std::chrono;
    SleepDetector detector(seconds(5));
    // boot time, monotonic time, slept since the previous look
    struct Look {
        seconds boot, mono;
        bool slept;
    };
    const Look looks[] = {
        {seconds(100), seconds(90), false},   // first look only learns the gap
        {seconds(105), seconds(95), false},   // awake: both moved alike
        {seconds(114), seconds(100), false},  // gap grew by 4 s: under the threshold
        {seconds(3700), seconds(105), true},  // an hour asleep
        {seconds(3705), seconds(110), false},
        {seconds(3716), seconds(115), true},  // a short sleep of 6 s
    };
    for (const auto& l : looks) {
        EXPECT_EQ(detector.observe(l.boot, l.mono), l.slept) << l.boot.count();
    }
    // Real clocks a moment apart: no sleep.
    SleepDetector live;
    live.observe(SleepDetector::boot_now(), SleepDetector::monotonic_now());
    EXPECT_FALSE(live.observe(SleepDetector::boot_now(), SleepDetector::monotonic_now()));
}

}  // namespace
