// The copies of a secret that the dispatcher and the binder hold, watched on
// their way back to the allocator: the call's arguments and the body's
// answer, bound to the table's two secret rows with bodies of the test's
// own, must go wiped however the call ends: answered, failed, refused by the
// argument checks, dropped with the run time while the body waits, or
// dropped before it ran. The watch itself is shown to see an unwiped copy.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "freed_scan.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::testing::secrets {
namespace {

namespace asio = boost::asio;

using Secret = std::array<char, 64>;

// 64 random hex digits, kept off the heap.
Secret random_hex() {
    static const char digits[] = "0123456789abcdef";
    std::random_device rd;
    Secret out{};
    for (char& c : out) c = digits[rd() % 16];
    return out;
}

std::string_view view(const Secret& s) { return {s.data(), s.size()}; }

// What the test bodies do with their call.
enum class Body { answer, fail, wait };
std::atomic<Body> body_does{Body::answer};
std::atomic<bool> body_waiting{false};
Secret answer_text{};

asio::awaitable<std::string> act() {
    switch (body_does.load()) {
        case Body::answer: co_return std::string(answer_text.data(), answer_text.size());
        case Body::fail: throw Error("refused");
        case Body::wait: {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            body_waiting = true;
            co_await timer.async_wait(asio::use_awaitable);
            co_return std::string("woke");
        }
    }
    co_return std::string();
}

// The import's answer holds no secret: it answers a text of its own.
asio::awaitable<std::string> import_key_body(commands::IdentityState&, const std::string& key_hex, std::string) {
    if (key_hex.size() != 64) throw Error("the body was handed another text");
    if (body_does.load() == Body::answer) co_return std::string("imported");
    co_return co_await act();
}

asio::awaitable<std::string> export_body(commands::NodeHandle&) { co_return co_await act(); }

// One dispatcher with the two bodies on an io_context of its own, which the
// test runs, stops or never runs.
struct Bench {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(io->get_executor());

    Bench() {
        dispatcher->managed().set(std::make_shared<commands::IdentityState>(nullptr));
        dispatcher->managed().set(std::make_shared<commands::NodeHandle>(nullptr));
        commands::Binder binder;
        binder.bind("import_identity_key", &import_key_body);
        binder.bind("export_identity", &export_body);
        binder.install(*dispatcher);
    }

    // Runs the io_context until `done` holds (a hang guard, not a timing).
    void run_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < until) {
            io->run_one_for(std::chrono::milliseconds(10));
        }
    }

    // The run time goes, and with it every call it still had.
    void drop() {
        dispatcher.reset();
        io.reset();
    }
};

bool ready(const std::future<Answer>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(FreedScanWatch, SeesACopyFreedUnwipedAndNotOneWipedFirst) {
    const Secret needle = random_hex();
    FreedScan scan(view(needle));
    { std::string copy(needle.data(), needle.size()); }
    EXPECT_EQ(scan.hits(), 1u);
    {
        std::string copy(needle.data(), needle.size());
        crypto::wipe({reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()});
    }
    EXPECT_EQ(scan.hits(), 1u) << scan.where();
}

TEST(SecretCopies, TheDispatchersArgumentsAndAnswerGoWipedHoweverTheCallEnds) {
    struct Case {
        const char* what;
        const char* command;
        Body body;
        bool give_name;  // import_identity_key's second argument; without it the checks refuse the call
        enum { run, drop_waiting, drop_unrun } ending;
        bool ok;
        std::string text;  // the error text, or the answer ("" for the secret itself)
    };
    const Case cases[] = {
        {"the import answered", "import_identity_key", Body::answer, true, Case::run, true, "imported"},
        {"the import's body failed", "import_identity_key", Body::fail, true, Case::run, false, "refused"},
        {"the import refused by the argument checks", "import_identity_key", Body::answer, false, Case::run, false,
         "invalid args `name` for command `import_identity_key`: command import_identity_key missing required key "
         "name"},
        {"the import dropped while its body waits", "import_identity_key", Body::wait, true, Case::drop_waiting,
         false, "command ended without an answer"},
        {"the import dropped before it ran", "import_identity_key", Body::answer, true, Case::drop_unrun, false,
         "command ended without an answer"},
        {"the export answered", "export_identity", Body::answer, true, Case::run, true, ""},
        {"the export's body failed", "export_identity", Body::fail, true, Case::run, false, "refused"},
        {"the export dropped while its body waits", "export_identity", Body::wait, true, Case::drop_waiting, false,
         "command ended without an answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Secret needle = random_hex();
        answer_text = needle;
        body_does = c.body;
        body_waiting = false;
        Bench bench;
        std::future<Answer> answered;
        {
            FreedScan scan(view(needle));
            {
                Json args = secret_args();
                if (std::string_view(c.command) == "import_identity_key") {
                    args["keyHex"] = std::string(needle.data(), needle.size());
                    if (c.give_name) args["name"] = "n";
                }
                answered = bench.dispatcher->call(c.command, std::move(args));
                switch (c.ending) {
                    case Case::run: bench.run_until([&] { return ready(answered); }); break;
                    case Case::drop_waiting:
                        bench.run_until([] { return body_waiting.load(); });
                        ASSERT_TRUE(body_waiting.load());
                        break;
                    case Case::drop_unrun: break;
                }
                bench.drop();
                ASSERT_TRUE(ready(answered));
                const Answer answer = answered.get();
                EXPECT_EQ(answer.ok, c.ok);
                if (c.ok) {
                    const std::string_view wanted = c.text.empty() ? view(needle) : std::string_view(c.text);
                    EXPECT_TRUE(answer.value.is_string() && answer.value.get_ref<const std::string&>() == wanted)
                        << "the answer is not the body's text";
                } else {
                    EXPECT_EQ(answer.error_text(), c.text);
                }
            }
            EXPECT_EQ(scan.hits(), 0u) << scan.where();
        }
    }
    answer_text.fill(0);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::secrets
