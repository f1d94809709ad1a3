// Command table, argument checks and hand-over of each call to its run mode.
// Arguments are checked in the command's own task, never on the caller's
// thread, and a body that throws still answers its call exactly once. The
// arguments a call keeps are wiped where its command marks them secret as
// the call's job goes, which every way a call can end passes through.
#include "dispatcher.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop {

namespace {

constexpr std::size_t kShownTextMax = 64;

// The value as the reason of a failed check names it ("found").
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: {
            auto text = value.get_ref<const std::string&>();
            if (text.size() > kShownTextMax) {
                // Cut on a character boundary so the reason stays valid UTF-8.
                std::size_t cut = kShownTextMax;
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
                text = text.substr(0, cut) + "...";
            }
            return "string " + Json(text).dump();
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

const char* wanted(ArgType type) {
    switch (type) {
        case ArgType::text: return "a string";
        case ArgType::u64: return "u64";
        case ArgType::u32: return "u32";
        case ArgType::boolean: return "a boolean";
        case ArgType::text_list: return "a sequence of strings";
        case ArgType::text_pairs: return "a sequence of string pairs";
        case ArgType::any: return "a value";
    }
    return "a value";
}

std::string invalid_type(const Json& found, const char* want) {
    return "invalid type: " + describe(found) + ", expected " + want;
}

// A whole number too large for the reader's integers arrives as a double
// (from the page, every number does): whole, it is out of range rather than
// of another form, and shown as the whole number it is.
std::optional<std::string> check_whole_double(double d, std::uint64_t max, const char* want) {
    if (!std::isfinite(d) || d != std::trunc(d)) return invalid_type(Json(d), want);
    // The first whole number past `max` (2^64 has no u64 of its own).
    const double past = max == std::numeric_limits<std::uint64_t>::max() ? 18446744073709551616.0
                                                                        : static_cast<double>(max) + 1.0;
    if (d < 0 || d >= past) {
        return fmt::format("invalid value: integer `{:.0f}`, expected {}", d, want);
    }
    return std::nullopt;
}

std::optional<std::string> check_uint(const Json& value, std::uint64_t max, const char* want) {
    if (value.is_number_float()) return check_whole_double(value.get<double>(), max, want);
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > max) return "invalid value: " + describe(value) + ", expected " + want;
        return std::nullopt;
    }
    if (value.is_number_integer()) {  // only negative numbers are stored signed
        if (value.get<std::int64_t>() < 0) return "invalid value: " + describe(value) + ", expected " + want;
        return std::nullopt;
    }
    return invalid_type(value, want);
}

// The reason a present, non-null value fails its type, or nothing.
std::optional<std::string> check_value(const Json& value, ArgType type) {
    switch (type) {
        case ArgType::text:
            if (!value.is_string()) return invalid_type(value, wanted(type));
            return std::nullopt;
        case ArgType::u64: return check_uint(value, std::numeric_limits<std::uint64_t>::max(), "u64");
        case ArgType::u32: return check_uint(value, std::numeric_limits<std::uint32_t>::max(), "u32");
        case ArgType::boolean:
            if (!value.is_boolean()) return invalid_type(value, wanted(type));
            return std::nullopt;
        case ArgType::text_list:
            if (!value.is_array()) return invalid_type(value, wanted(type));
            for (const auto& element : value) {
                if (!element.is_string()) return invalid_type(element, "a string");
            }
            return std::nullopt;
        case ArgType::text_pairs:
            if (!value.is_array()) return invalid_type(value, wanted(type));
            for (const auto& element : value) {
                if (!element.is_array()) return invalid_type(element, "a pair of strings");
                if (element.size() != 2) {
                    return "invalid type: sequence of " + std::to_string(element.size()) +
                           " elements, expected a pair of strings";
                }
                for (const auto& part : element) {
                    if (!part.is_string()) return invalid_type(part, "a string");
                }
            }
            return std::nullopt;
        case ArgType::any: return std::nullopt;
    }
    return std::nullopt;
}

bool valid_name(std::string_view name) {
    if (name.size() < 8 || name.size() > 28) return false;
    if (name.front() < 'a' || name.front() > 'z') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::string error_text_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "command failed";
    }
}

// Wipes the values of the command's secret arguments in `args` (all of
// `args` when it is no object, a bytes payload).
void wipe_secret_args(const Command& command, Json& args) noexcept {
    for (const auto& p : command.params) {
        if (!p.secret) continue;
        if (!args.is_object()) {
            wipe_texts(args);
            return;
        }
        auto it = args.find(p.key);
        if (it != args.end()) wipe_texts(*it);
    }
}

// One task command on its way: everything the body reads lives here, on the
// heap, until the body's answer has been given. The job belongs to the
// completion handler of its task, so a task dropped before it ran (the run
// time stopped) still rejects its call as the job goes, and its secret
// arguments are wiped then whatever became of the call.
struct TaskJob {
    std::shared_ptr<const Command> command;
    Dispatcher* dispatcher;
    std::string name;
    Json args;
    Reply reply;
    std::optional<Args> view;
    std::optional<Call> call;

    TaskJob(std::shared_ptr<const Command> c, Dispatcher* d, std::string n, Json a, Reply r)
        : command(std::move(c)), dispatcher(d), name(std::move(n)), args(std::move(a)), reply(std::move(r)) {}
    TaskJob(const TaskJob&) = delete;
    TaskJob& operator=(const TaskJob&) = delete;
    ~TaskJob() {
        if (command) wipe_secret_args(*command, args);
    }
};

// Runs the body and answers as soon as it has its value, before the task
// ends. The one parameter is a plain pointer: no coroutine of ours takes an
// object by value (the compiler's handling of coroutine parameter copies is
// kept out of the way).
boost::asio::awaitable<void> run_body(TaskJob* job) {
    std::exception_ptr error;
    try {
        Json value = co_await job->command->task(*job->call);
        job->reply.result(std::move(value));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) job->reply.error(error_text_of(error));
    // The spawn machinery hands a task that never left the worker it started
    // on back to the run time once more before it ends, so that its end is
    // never run inside the call that started it; for a body that never waited
    // that woke a second worker for every call. A dispatch on this worker
    // resumes at once and counts as having left, so such a task ends here, in
    // the runner's turn. (Its end touches nothing of the runner's.)
    co_await boost::asio::dispatch(boost::asio::use_awaitable);
}

void start_task(std::unique_ptr<TaskJob> job) {
    if (auto failure = Dispatcher::check_args(*job->command, job->args)) {
        job->reply.error(std::move(*failure));
        return;
    }
    try {
        job->view.emplace(job->name, job->command->params, job->args);
        job->call.emplace(Call{job->name, *job->view, *job->dispatcher});
        auto body = run_body(job.get());
        auto executor = job->dispatcher->run_time();
        boost::asio::co_spawn(executor, std::move(body), [job = std::move(job)](std::exception_ptr error) {
            if (error && !job->reply.answered()) job->reply.error(error_text_of(error));
        });
    } catch (...) {
        if (job) job->reply.error(error_text_of(std::current_exception()));
    }
}

}  // namespace

// ---------------------------------------------------------------- Handoff

// Task calls on their way to the run time. Posting work to the run time wakes
// a sleeping worker, a system call that costs the caller (mostly the window's
// thread) more than all the rest of a call. So the calls wait in a queue of
// their own, taken by runners: work posted to the run time that starts the
// calls it finds one after another and gives its worker back once the queue
// is empty. A call is posted only when no runner is on its way or taking
// calls; calls that come meanwhile join the queue for free. A runner that
// starts a call first posts another runner when more calls wait, so calls
// still run side by side and a body that holds its worker holds up no other
// call. (Runners do not wait for calls that have not come yet: spinning for
// them saved a wake-up on a quiet machine but made single calls several
// times slower on a busy one.)
struct Dispatcher::Handoff {
    // A runner gives its worker back at the latest this long after it began,
    // also while calls keep coming: the run time's other work (a timer that
    // fired, a socket that is ready) waits behind it no longer than that.
    static constexpr std::chrono::microseconds kTurn{3000};

    std::mutex mutex;
    std::deque<std::unique_ptr<TaskJob>> jobs;
    int looking = 0;  // runners on their way or between calls (at most one)

    void add(const std::shared_ptr<Handoff>& self, const boost::asio::any_io_executor& run_time,
             std::unique_ptr<TaskJob> job) {
        bool post_runner;
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
            post_runner = looking == 0;
            if (post_runner) ++looking;
        }
        if (post_runner) post(self, run_time);
    }

private:
    // A posted runner that the run time drops unrun (it stopped) takes the
    // waiting calls with it: no runner is left to start them, and each is
    // rejected as its job goes.
    struct Ticket {
        std::shared_ptr<Handoff> handoff;
        explicit Ticket(std::shared_ptr<Handoff> h) : handoff(std::move(h)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (!handoff) return;
            std::deque<std::unique_ptr<TaskJob>> dropped;
            {
                std::lock_guard lock(handoff->mutex);
                dropped.swap(handoff->jobs);
                --handoff->looking;
            }
        }
    };

    // Called with `looking` already counting the new runner.
    static void post(std::shared_ptr<Handoff> self, const boost::asio::any_io_executor& run_time) {
        boost::asio::post(run_time, [ticket = Ticket(std::move(self)), run_time]() mutable {
            auto handoff = std::move(ticket.handoff);
            handoff->run(handoff, run_time);
        });
    }

    void run(const std::shared_ptr<Handoff>& self, const boost::asio::any_io_executor& run_time) {
        const auto began = std::chrono::steady_clock::now();
        for (;;) {
            if (std::chrono::steady_clock::now() - began >= kTurn) break;
            std::unique_ptr<TaskJob> job;
            bool post_runner = false;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    --looking;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
                --looking;
                post_runner = !jobs.empty() && looking == 0;
                if (post_runner) ++looking;
            }
            if (post_runner) post(self, run_time);
            start_task(std::move(job));
            // On to the next waiting call, unless another runner took over.
            std::lock_guard lock(mutex);
            if (looking > 0) return;
            ++looking;
        }
        // The turn is over: calls that wait go to a new runner, queued behind
        // the run time's other work.
        bool post_runner;
        {
            std::lock_guard lock(mutex);
            --looking;
            post_runner = !jobs.empty() && looking == 0;
            if (post_runner) ++looking;
        }
        if (post_runner) post(self, run_time);
    }
};

// ---------------------------------------------------------------- Wiping

void wipe_text(std::string& text) noexcept {
    // Bytes past the end that an earlier, longer text left are wiped too.
    text.resize(text.capacity());
    crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

void wipe_texts(Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::string: wipe_text(value.get_ref<std::string&>()); break;
        case Json::value_t::binary: {
            auto& bytes = value.get_binary();
            crypto::wipe(bytes);
            bytes.clear();
            break;
        }
        case Json::value_t::array:
        case Json::value_t::object:
            for (auto& element : value) wipe_texts(element);
            break;
        default: break;
    }
}

// ---------------------------------------------------------------- Answer

Answer& Answer::operator=(const Answer& other) {
    if (this == &other) return *this;
    if (secret) wipe_texts(value);
    ok = other.ok;
    value = other.value;
    secret = other.secret;
    return *this;
}

Answer& Answer::operator=(Answer&& other) noexcept {
    if (this == &other) return *this;
    if (secret) wipe_texts(value);
    ok = other.ok;
    value = std::move(other.value);
    secret = other.secret;
    return *this;
}

// ---------------------------------------------------------------- Reply

Reply::Reply(Responder respond) : state_(std::make_unique<State>()) { state_->respond = std::move(respond); }

Reply::~Reply() {
    if (state_ && !state_->done.load()) answer(Answer::error("command ended without an answer"));
}

void Reply::answer(Answer answer) {
    if (state_ && state_->secret) answer.secret = true;  // before it can be dropped
    if (!state_ || state_->done.exchange(true)) {
        util::logger("desktop")->debug("second answer to one call dropped");
        return;
    }
    auto respond = std::move(state_->respond);
    if (respond) respond(std::move(answer));
}

bool Reply::answered() const { return !state_ || state_->done.load(); }

void Reply::mark_secret() {
    if (state_) state_->secret = true;
}

// ---------------------------------------------------------------- Args

Args::Args(std::string_view command, const std::vector<Param>& params, const Json& object)
    : command_(command), params_(params), object_(object) {}

const Json* Args::lookup(std::string_view key, ArgType type) const {
    for (const auto& p : params_) {
        if (p.key == key) {
            if (p.type != type) {
                throw Error("command " + std::string(command_) + " reads key " + std::string(key) +
                            " with another type than declared");
            }
            if (!object_.is_object()) return nullptr;
            auto it = object_.find(key);
            if (it == object_.end() || it->is_null()) return nullptr;
            return &*it;
        }
    }
    throw Error("command " + std::string(command_) + " reads undeclared key " + std::string(key));
}

bool Args::given(std::string_view key) const {
    if (!object_.is_object()) return false;
    auto it = object_.find(key);
    return it != object_.end() && !it->is_null();
}

// Takes the value over (a large text argument is not copied twice).
template <typename T>
static T required(std::optional<T>&& value, std::string_view command, std::string_view key) {
    if (!value) throw Error("command " + std::string(command) + " missing required key " + std::string(key));
    return std::move(*value);
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
    const Json* v = lookup(key, ArgType::text);
    if (!v) return std::nullopt;
    return v->get<std::string>();
}
std::string Args::text(std::string_view key) const { return required(opt_text(key), command_, key); }
const std::string& Args::text_ref(std::string_view key) const {
    const Json* v = lookup(key, ArgType::text);
    if (!v) throw Error("command " + std::string(command_) + " missing required key " + std::string(key));
    return v->get_ref<const std::string&>();
}

std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
    const Json* v = lookup(key, ArgType::u64);
    if (!v) return std::nullopt;
    return v->get<std::uint64_t>();
}
std::uint64_t Args::u64(std::string_view key) const { return required(opt_u64(key), command_, key); }

std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
    const Json* v = lookup(key, ArgType::u32);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}
std::uint32_t Args::u32(std::string_view key) const { return required(opt_u32(key), command_, key); }

std::optional<bool> Args::opt_boolean(std::string_view key) const {
    const Json* v = lookup(key, ArgType::boolean);
    if (!v) return std::nullopt;
    return v->get<bool>();
}
bool Args::boolean(std::string_view key) const { return required(opt_boolean(key), command_, key); }

std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view key) const {
    const Json* v = lookup(key, ArgType::text_list);
    if (!v) return std::nullopt;
    return v->get<std::vector<std::string>>();
}
std::vector<std::string> Args::text_list(std::string_view key) const {
    return required(opt_text_list(key), command_, key);
}

std::optional<std::vector<std::pair<std::string, std::string>>> Args::opt_text_pairs(std::string_view key) const {
    const Json* v = lookup(key, ArgType::text_pairs);
    if (!v) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(v->size());
    for (const auto& element : *v) pairs.emplace_back(element[0].get<std::string>(), element[1].get<std::string>());
    return pairs;
}
std::vector<std::pair<std::string, std::string>> Args::text_pairs(std::string_view key) const {
    return required(opt_text_pairs(key), command_, key);
}

const Json& Args::any(std::string_view key) const {
    static const Json null_value;
    const Json* v = lookup(key, ArgType::any);
    return v ? *v : null_value;
}

// ---------------------------------------------------------------- Dispatcher

Dispatcher::Dispatcher(boost::asio::any_io_executor run_time)
    : run_time_(std::move(run_time)), handoff_(std::make_shared<Handoff>()) {}

void Dispatcher::add(Command command) {
    if (!valid_name(command.name)) throw Error("malformed command name " + command.name);
    if (static_cast<bool>(command.task) == static_cast<bool>(command.main)) {
        throw Error("command " + command.name + " needs exactly one body");
    }
    auto name = command.name;
    auto [it, inserted] = commands_.emplace(name, std::make_shared<const Command>(std::move(command)));
    if (!inserted) throw Error("command " + name + " registered twice");
}

bool Dispatcher::has(std::string_view name) const { return commands_.count(std::string(name)) != 0; }

std::optional<std::string> Dispatcher::check_args(const Command& command, const Json& args) {
    if (args.is_binary()) {
        // Raw bytes carry no keys: the first argument read fails.
        if (command.params.empty()) return std::nullopt;
        const auto& key = command.params.front().key;
        return "invalid args `" + key + "` for command `" + command.name + "`: command " + command.name +
               " expected a value for key " + key + " but the IPC call used a bytes payload";
    }
    for (const auto& p : command.params) {
        const Json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(p.key);
            if (it != args.end()) value = &*it;
        }
        std::optional<std::string> reason;
        if (!value) {
            if (!p.optional) reason = "command " + command.name + " missing required key " + p.key;
        } else if (value->is_null()) {
            if (!p.optional && p.type != ArgType::any) reason = invalid_type(*value, wanted(p.type));
        } else {
            reason = check_value(*value, p.type);
        }
        if (reason) return "invalid args `" + p.key + "` for command `" + command.name + "`: " + *reason;
    }
    return std::nullopt;
}

bool Dispatcher::dispatch(std::string name, Json args, Responder respond) {
    Reply reply(std::move(respond));
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        reply.error("Command " + name + " not found");
        return false;
    }
    auto command = it->second;
    if (command->secret_answer) reply.mark_secret();
    if (args.is_null()) args = Json::object();
    if (command->task) {
        auto job = std::make_unique<TaskJob>(std::move(command), this, std::move(name), std::move(args),
                                             std::move(reply));
        handoff_->add(handoff_, run_time_, std::move(job));
        return true;
    }
    // A main-thread body reads its arguments only while it runs.
    struct WipeArgs {
        const Command& command;
        Json& args;
        ~WipeArgs() { wipe_secret_args(command, args); }
    } wipe_args{*command, args};
    if (auto failure = check_args(*command, args)) {
        reply.error(std::move(*failure));
        return true;
    }
    try {
        Args view(name, command->params, args);
        Call call{name, view, *this};
        command->main(call, reply);
    } catch (...) {
        // The body may have thrown before or after handing the reply on; an
        // already answered reply drops this second answer.
        if (!reply.answered()) reply.error(error_text_of(std::current_exception()));
    }
    return true;
}

std::future<Answer> Dispatcher::call(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatch(std::move(name), std::move(args), [promise](Answer answer) { promise->set_value(std::move(answer)); });
    return future;
}

}  // namespace nimbrel::desktop
