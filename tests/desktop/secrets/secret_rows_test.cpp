// The secret markings themselves: which rows of the table carry a key, the
// binder's refusal of a body that would keep a copy of a secret argument of
// its own, and a main-thread command's secret argument and answer going
// wiped whether the body answers at once, throws, or answers later from a
// reply it kept (a second answer dropped, wiped too).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "commands/binder.hpp"
#include "commands/table.hpp"
#include "dispatcher.hpp"
#include "freed_scan.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::testing::secrets {
namespace {

namespace asio = boost::asio;

// Whole lists are compared, so order counts too: rows in the table's order, and in a row its
// arguments before its answer. A marking added, dropped or moved fails here and has to be entered
// by hand.
TEST(SecretRows, OnlyTheKeyArgumentsAndTheExportedKeyAreSecret) {
    std::vector<std::string> marked;
    for (const auto& row : commands::command_table()) {
        for (const auto& arg : row.args) {
            if (arg.secret) marked.push_back(std::string(row.name) + " " + arg.key);
        }
        if (row.result.secret) marked.push_back(std::string(row.name) + " -> answer");
    }
    EXPECT_EQ(marked, (std::vector<std::string>{"import_identity_key keyHex", "export_identity -> answer",
                                                "import_merge_with_key keyHex"}));
}

// Takes the key by value, which is what the binder refuses. The last parameter is by value in both
// bodies and does no harm, since only keyHex is marked secret; the two differ in the key's
// parameter alone.
asio::awaitable<std::string> copying_import(commands::IdentityState&, std::string, std::string) {
    co_return std::string();
}
asio::awaitable<std::string> reading_import(commands::IdentityState&, const std::string&, std::string) {
    co_return std::string();
}

// The refusal comes at bind time, before a call could carry a secret. It also leaves the name
// unbound, so the same binder then accepts the body that reads its argument by reference.
TEST(SecretRows, ABodyThatWouldKeepACopyOfASecretArgumentIsRefused) {
    commands::Binder binder;
    std::string error;
    try {
        binder.bind("import_identity_key", &copying_import);
    } catch (const Error& e) {
        error = e.what();
    }
    EXPECT_EQ(error,
              "command import_identity_key must take its secret argument keyHex as const std::string&: a copy of "
              "its own would outlive the call unwiped");
    EXPECT_FALSE(binder.bound("import_identity_key"));
    binder.bind("import_identity_key", &reading_import);
    EXPECT_TRUE(binder.bound("import_identity_key"));
}

using Secret = std::array<char, 64>;

// The needle sits in an array, not a string, so the test's own reference copy never passes through
// the heap that the watch searches.
Secret random_hex() {
    static const char digits[] = "0123456789abcdef";
    std::random_device rd;
    Secret out{};
    for (char& c : out) c = digits[rd() % 16];
    return out;
}

TEST(SecretRows, AMainThreadCommandsSecretArgumentAndAnswerGoWiped) {
    enum class Does { answer, fail, later };
    struct Case {
        const char* what;
        Does does;
    };
    for (const Case& c : {Case{"answered at once", Does::answer}, Case{"the body threw", Does::fail},
                          Case{"answered later from the kept reply, twice", Does::later}}) {
        SCOPED_TRACE(c.what);
        // A new needle for each case: remains of an earlier case's secret in reused heap memory
        // cannot count as hits in this one.
        const Secret needle = random_hex();
        asio::io_context io;
        Dispatcher dispatcher(io.get_executor());
        // Declared outside the body, which captures it by reference, so the reply outlives the
        // body's return in the last case.
        std::optional<Reply> kept;
        Command command;
        command.name = "wipe_on_main";
        command.params = {Param{"keyHex", ArgType::text, false, true}};
        command.secret_answer = true;
        command.main = [&](const Call& call, Reply& reply) {
            // The body's answer is the argument it read: both are the secret.
            const std::string& key = call.args.text_ref("keyHex");
            switch (c.does) {
                case Does::answer: reply.result(Json(key)); break;
                case Does::fail: throw Error("refused");
                case Does::later: kept.emplace(std::move(reply)); break;
            }
        };
        dispatcher.add(std::move(command));
        FreedScan scan(std::string_view(needle.data(), needle.size()));
        {
            // These live in an inner scope so that the answer and the arguments are destroyed, and
            // their blocks searched, before the hits are read below.
            std::optional<Answer> answered;
            Json args = secret_args();
            args["keyHex"] = std::string(needle.data(), needle.size());
            // Nothing runs the io context in this test, so an answer has to arrive inside dispatch
            // itself or, in the last case, inside the kept reply's result call.
            dispatcher.dispatch("wipe_on_main", std::move(args), [&](Answer a) { answered = std::move(a); });
            if (kept) {
                kept->result(Json(std::string(needle.data(), needle.size())));
                kept->result(Json(std::string(needle.data(), needle.size())));  // dropped
                kept.reset();
            }
            ASSERT_TRUE(answered.has_value());
            EXPECT_EQ(answered->ok, c.does != Does::fail);
            if (answered->ok) {
                // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both texts,
                // making heap copies of the secret that the watch would count.
                EXPECT_TRUE(answered->value.get_ref<const std::string&>() ==
                            std::string_view(needle.data(), needle.size()));
            } else {
                EXPECT_EQ(answered->error_text(), "refused");
            }
        }
        EXPECT_EQ(scan.hits(), 0u) << scan.where();
    }
}

}  // namespace
}  // namespace nimbrel::desktop::testing::secrets
