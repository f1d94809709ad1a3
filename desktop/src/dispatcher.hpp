// The command dispatcher: the table of named commands the page may call, the
// checks of each call's arguments against the command's declared keys and
// types, and the run mode of each command. It knows nothing of the window:
// callers hand it a name, a JSON value and a responder, and the responder is
// called exactly once with the result or the error text. Arguments and
// answers a command marks secret (a key in hexadecimal) are overwritten in
// every copy the dispatcher made once the call has ended, however it ended.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop {

using Json = nlohmann::ordered_json;

// The JSON forms a command argument may take.
enum class ArgType {
    text,        // a JSON string, unchanged
    u64,         // a whole number 0 .. 2^64-1
    u32,         // a whole number 0 .. 2^32-1
    boolean,     // true or false
    text_list,   // an array of strings
    text_pairs,  // an array of two-string arrays
    any,         // any JSON value (test commands only)
};

struct Param {
    std::string key;
    ArgType type;
    bool optional = false;
    // A secret (a key): the call's copy is wiped when the call has ended.
    bool secret = false;
};

// Overwrites every text and byte string inside `value` with zeros (in a way
// the optimiser keeps), leaving them empty; keys of objects stay.
void wipe_texts(Json& value) noexcept;
void wipe_text(std::string& text) noexcept;

// The answer to one call: a JSON result, or an error text. A secret answer
// wipes its value when it goes; its copies are secret too, and a move leaves
// nothing behind.
struct Answer {
    bool ok = false;
    Json value;  // the result, or the error text as a JSON string
    bool secret = false;

    Answer() = default;
    Answer(bool is_ok, Json v, bool is_secret = false) : ok(is_ok), value(std::move(v)), secret(is_secret) {}
    Answer(const Answer&) = default;
    Answer(Answer&&) noexcept = default;
    Answer& operator=(const Answer& other);
    Answer& operator=(Answer&& other) noexcept;
    ~Answer() {
        if (secret) wipe_texts(value);
    }

    static Answer result(Json value) { return {true, std::move(value)}; }
    static Answer error(std::string text) { return {false, Json(std::move(text))}; }
    [[nodiscard]] std::string error_text() const {
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
};

using Responder = std::function<void(Answer)>;

// Answers a call exactly once. A second answer is dropped; a Reply destroyed
// without an answer rejects the call, so no caller ever waits forever.
class Reply {
public:
    explicit Reply(Responder respond);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void answer(Answer answer);
    void result(Json value) { answer(Answer::result(std::move(value))); }
    void error(std::string text) { answer(Answer::error(std::move(text))); }
    [[nodiscard]] bool answered() const;
    // Every answer given through this reply from now on is secret, a dropped
    // second one too.
    void mark_secret();

private:
    struct State {
        std::atomic<bool> done{false};
        bool secret = false;
        Responder respond;
    };
    std::unique_ptr<State> state_;
};

// Read access to a call's arguments once they have passed the command's checks.
class Args {
public:
    Args(std::string_view command, const std::vector<Param>& params, const Json& object);

    [[nodiscard]] bool given(std::string_view key) const;
    [[nodiscard]] std::string text(std::string_view key) const;
    // The same text without a copy, valid while the call's body runs.
    [[nodiscard]] const std::string& text_ref(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> opt_text(std::string_view key) const;
    [[nodiscard]] std::uint64_t u64(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    [[nodiscard]] std::uint32_t u32(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::optional<bool> opt_boolean(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> text_list(std::string_view key) const;
    [[nodiscard]] std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> text_pairs(std::string_view key) const;
    [[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> opt_text_pairs(
        std::string_view key) const;
    [[nodiscard]] const Json& any(std::string_view key) const;

private:
    const Json* lookup(std::string_view key, ArgType type) const;

    std::string_view command_;
    const std::vector<Param>& params_;
    const Json& object_;
};

// Values the application shares with every command, looked up by type.
class ManagedValues {
public:
    template <typename T>
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    // Empty when nothing of that type has been registered yet.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> values_;
};

class Dispatcher;

struct Call {
    std::string_view command;
    const Args& args;
    Dispatcher& dispatcher;
};

// A task command runs on the run time's threads.
using TaskBody = std::function<boost::asio::awaitable<Json>(const Call&)>;
// A main-thread command runs on the thread that called dispatch (the window's
// event loop); it may answer at once or move the Reply out and answer later.
// A body that throws before it moved the Reply out is answered with the error.
using MainBody = std::function<void(const Call&, Reply&)>;

struct Command {
    std::string name;
    std::vector<Param> params;
    TaskBody task;  // exactly one of task and main is set
    MainBody main;
    // The answer holds a secret: it reaches the responder as a secret Answer.
    bool secret_answer = false;
};

class Dispatcher {
public:
    explicit Dispatcher(boost::asio::any_io_executor run_time);

    // Adds a command; throws on a duplicate or malformed name or a command
    // without exactly one body.
    void add(Command command);

    // Hands one call to its command. Returns false for a name that is not in
    // the table (the call is then rejected with "Command {name} not found").
    // `respond` is called exactly once, on the run time's thread for task
    // commands and possibly on the calling thread otherwise.
    bool dispatch(std::string name, Json args, Responder respond);

    // The same, for callers that simply wait (tests, tools).
    std::future<Answer> call(std::string name, Json args);

    [[nodiscard]] bool has(std::string_view name) const;
    [[nodiscard]] ManagedValues& managed() { return managed_; }
    [[nodiscard]] const boost::asio::any_io_executor& run_time() const { return run_time_; }

    // Checks `args` against the parameters of `command`; returns the error
    // text of the first failing argument, or nothing when all pass.
    static std::optional<std::string> check_args(const Command& command, const Json& args);

private:
    struct Handoff;

    boost::asio::any_io_executor run_time_;
    std::shared_ptr<Handoff> handoff_;
    std::unordered_map<std::string, std::shared_ptr<const Command>> commands_;
    ManagedValues managed_;
};

}  // namespace nimbrel::desktop
