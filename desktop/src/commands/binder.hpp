// Binding command bodies to the rows of the command table. A body is a plain
// function whose parameters are, in order, the row's injected values (by
// reference), optionally the blocking pool, and the row's arguments (by
// value, in declared order, `std::optional` for an optional one); a task
// row's body is a coroutine (`boost::asio::awaitable<R>`), the inline row's a
// plain function. Its result is the row's: void (null), bool, std::uint64_t,
// std::string, std::optional<std::string>, a record, a std::vector of records
// or a std::optional record (records/). For example:
//
//     boost::asio::awaitable<records::FeedPageDto> get_feed_page(
//         NodeHandle& state, std::optional<std::uint64_t> before_ms,
//         std::optional<std::uint64_t> limit, std::optional<std::string> before_id);
//     const commands::Linked bound_get_feed_page("get_feed_page", &get_feed_page);
//
// A name that is not in the table, a body whose signature is not the row's,
// or a second body for one row fails the binding with an error naming both.
// A secret argument (a key) is taken as `const std::string&`: the body reads
// the call's own text, which the dispatcher wipes, and holds no copy of its
// own that would go unwiped; a body that takes one by value is refused. The
// text of a secret result is wiped once it has been written into the answer.
// Rows without a body are left out of the dispatcher: they answer "Command
// {name} not found" like any unknown name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/injected.hpp"
#include "commands/table.hpp"
#include "dispatcher.hpp"
#include "records/record.hpp"

namespace nimbrel::desktop::commands {

// The injected values of one call, looked up before its body runs.
struct Context {
    std::shared_ptr<NodeHandle> node;
    std::shared_ptr<IdentityState> identities;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<BlockingPool> pool;
};

// Bodies that take the call as it is, with no signature of their own: for
// tests and tools that stand in for many rows at once.
using RawTask = std::function<boost::asio::awaitable<Json>(const Call&, Context&)>;
using RawInline = std::function<Json(const Call&, Context&)>;

// One parameter of a body, as the binder compares it with the row.
struct BodyParam {
    enum class Kind { injected, pool, argument };
    Kind kind = Kind::argument;
    Inject inject = Inject::node;
    ArgType type = ArgType::text;
    bool optional = false;
    bool copies = true;  // the body gets a copy of its own (all but const std::string&)
};

struct BodySignature {
    std::vector<BodyParam> params;
    Result result;
    RunMode mode = RunMode::task;
};

namespace detail {

template <class T>
struct ParamTraits {
    static_assert(sizeof(T) == 0,
                  "a command body takes NodeHandle&, IdentityState&, AppHandle&, BlockingPool&, or an argument by "
                  "value: std::string (or const std::string&), std::uint64_t, std::uint32_t, bool, "
                  "std::vector<std::string>, std::vector<std::pair<std::string, std::string>>, or std::optional of one");
};

template <Inject K>
struct InjectedParam {
    static constexpr BodyParam param{BodyParam::Kind::injected, K, ArgType::text, false};
};

template <>
struct ParamTraits<NodeHandle&> : InjectedParam<Inject::node> {
    static NodeHandle& fetch(const Call&, Context& c, const Param*) { return *c.node; }
};
template <>
struct ParamTraits<IdentityState&> : InjectedParam<Inject::identities> {
    static IdentityState& fetch(const Call&, Context& c, const Param*) { return *c.identities; }
};
template <>
struct ParamTraits<AppHandle&> : InjectedParam<Inject::shell> {
    static AppHandle& fetch(const Call&, Context& c, const Param*) { return *c.app; }
};
template <>
struct ParamTraits<BlockingPool&> {
    static constexpr BodyParam param{BodyParam::Kind::pool, Inject::node, ArgType::text, false};
    static BlockingPool& fetch(const Call&, Context& c, const Param*) { return *c.pool; }
};

template <ArgType Type, bool Optional, bool Copies>
struct ArgumentParam {
    static constexpr BodyParam param{BodyParam::Kind::argument, Inject::node, Type, Optional, Copies};
};

#define NIMBREL_ARGUMENT(T, TYPE, OPTIONAL, COPIES, READ)                                \
    template <>                                                                          \
    struct ParamTraits<T> : ArgumentParam<ArgType::TYPE, OPTIONAL, COPIES> {             \
        static decltype(auto) fetch(const Call& call, Context&, const Param* p) {        \
            return call.args.READ(p->key);                                               \
        }                                                                                \
    };
NIMBREL_ARGUMENT(std::string, text, false, true, text)
NIMBREL_ARGUMENT(const std::string&, text, false, false, text_ref)
NIMBREL_ARGUMENT(std::optional<std::string>, text, true, true, opt_text)
NIMBREL_ARGUMENT(std::uint64_t, u64, false, true, u64)
NIMBREL_ARGUMENT(std::optional<std::uint64_t>, u64, true, true, opt_u64)
NIMBREL_ARGUMENT(std::uint32_t, u32, false, true, u32)
NIMBREL_ARGUMENT(std::optional<std::uint32_t>, u32, true, true, opt_u32)
NIMBREL_ARGUMENT(bool, boolean, false, true, boolean)
NIMBREL_ARGUMENT(std::optional<bool>, boolean, true, true, opt_boolean)
NIMBREL_ARGUMENT(std::vector<std::string>, text_list, false, true, text_list)
NIMBREL_ARGUMENT(std::optional<std::vector<std::string>>, text_list, true, true, opt_text_list)
using TextPairs = std::vector<std::pair<std::string, std::string>>;
NIMBREL_ARGUMENT(TextPairs, text_pairs, false, true, text_pairs)
NIMBREL_ARGUMENT(std::optional<TextPairs>, text_pairs, true, true, opt_text_pairs)
#undef NIMBREL_ARGUMENT

template <class R>
struct ResultTraits {
    static_assert(sizeof(R) == 0,
                  "a command body returns void, bool, std::uint64_t, std::string, std::optional<std::string>, a "
                  "record, a std::vector of records or a std::optional record");
};
template <>
struct ResultTraits<void> {
    static constexpr Result result{ResultKind::null, {}};
};
template <>
struct ResultTraits<bool> {
    static constexpr Result result{ResultKind::boolean, {}};
};
template <>
struct ResultTraits<std::uint64_t> {
    static constexpr Result result{ResultKind::u64, {}};
};
template <>
struct ResultTraits<std::string> {
    static constexpr Result result{ResultKind::text, {}};
};
template <>
struct ResultTraits<std::optional<std::string>> {
    static constexpr Result result{ResultKind::text_or_null, {}};
};
template <records::Record T>
struct ResultTraits<T> {
    static constexpr Result result{records::is_named_record<T>() ? ResultKind::record : ResultKind::object,
                                   records::record_name<T>()};
};
template <records::Record T>
struct ResultTraits<std::vector<T>> {
    static_assert(records::is_named_record<T>(), "only named records come as lists");
    static constexpr Result result{ResultKind::record_list, records::record_name<T>()};
};
template <records::Record T>
struct ResultTraits<std::optional<T>> {
    static constexpr Result result{
        records::is_named_record<T>() ? ResultKind::record_or_null : ResultKind::object_or_null,
        records::record_name<T>()};
};

template <class... A>
BodySignature signature_of(Result result, RunMode mode) {
    return BodySignature{{ParamTraits<A>::param...}, result, mode};
}

// For each parameter, its position among the arguments (the row's args).
template <class... A>
constexpr std::array<std::size_t, sizeof...(A)> argument_positions() {
    constexpr std::array<bool, sizeof...(A)> is_argument{
        (ParamTraits<A>::param.kind == BodyParam::Kind::argument)...};
    std::array<std::size_t, sizeof...(A)> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < sizeof...(A); ++i) {
        out[i] = n;
        if (is_argument[i]) ++n;
    }
    return out;
}

template <class... A>
constexpr bool takes_pool() {
    return ((ParamTraits<A>::param.kind == BodyParam::Kind::pool) || ... || false);
}

template <class Fn, class... A, std::size_t... I>
decltype(auto) invoke(Fn fn, const Call& call, Context& context, const CommandRow& row, std::index_sequence<I...>) {
    constexpr auto positions = argument_positions<A...>();
    const Param* args = row.args.data();
    return fn(ParamTraits<A>::fetch(call, context, args + positions[I])...);
}

// Looks up the row's injected values (and the pool when the body takes it);
// throws the error text of the first that is missing.
Context lookup(const CommandRow& row, const Call& call, bool pool);

// The body's own result, wiped when it goes if the row marks it secret
// (the binder admits secret results of the text kinds only).
template <class R>
struct ResultHeld {
    R& value;
    bool secret;
    ResultHeld(R& v, bool s) : value(v), secret(s) {}
    ResultHeld(const ResultHeld&) = delete;
    ResultHeld& operator=(const ResultHeld&) = delete;
    ~ResultHeld() {
        if (!secret) return;
        if constexpr (std::is_same_v<R, std::string>) {
            wipe_text(value);
        } else if constexpr (std::is_same_v<R, std::optional<std::string>>) {
            if (value) wipe_text(*value);
        }
    }
};

template <class R, class... A>
boost::asio::awaitable<Json> run_task(boost::asio::awaitable<R> (*fn)(A...), const CommandRow* row, const Call* call) {
    Context context = lookup(*row, *call, takes_pool<A...>());
    auto running = invoke<decltype(fn), A...>(fn, *call, context, *row, std::index_sequence_for<A...>{});
    if constexpr (std::is_void_v<R>) {
        co_await std::move(running);
        co_return Json(nullptr);
    } else {
        R value = co_await std::move(running);
        const ResultHeld<R> held{value, row->result.secret};
        Json written = records::write(value);
        co_return std::move(written);
    }
}

template <class R, class... A>
Json run_inline(R (*fn)(A...), const CommandRow& row, const Call& call) {
    Context context = lookup(row, call, takes_pool<A...>());
    if constexpr (std::is_void_v<R>) {
        invoke<decltype(fn), A...>(fn, call, context, row, std::index_sequence_for<A...>{});
        return Json(nullptr);
    } else {
        R value = invoke<decltype(fn), A...>(fn, call, context, row, std::index_sequence_for<A...>{});
        const ResultHeld<R> held{value, row.result.secret};
        return records::write(value);
    }
}

}  // namespace detail

class Binder {
public:
    Binder() = default;
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // A task row's body.
    template <class R, class... A>
    void bind(std::string_view name, boost::asio::awaitable<R> (*body)(A...)) {
        const CommandRow& row = claim(name, detail::signature_of<A...>(detail::ResultTraits<R>::result, RunMode::task));
        const CommandRow* r = &row;
        add(row, [body, r](const Call& call) { return detail::run_task(body, r, &call); }, {});
    }

    // The inline row's body.
    template <class R, class... A>
    void bind(std::string_view name, R (*body)(A...)) {
        const CommandRow& row =
            claim(name, detail::signature_of<A...>(detail::ResultTraits<R>::result, RunMode::inline_call));
        const CommandRow* r = &row;
        add(row, {}, [body, r](const Call& call, Reply& reply) { reply.result(detail::run_inline(body, *r, call)); });
    }

    // A body without a signature of its own, for any row of the run mode
    // given: its injected values are looked up as the row declares them.
    void bind_raw(std::string_view name, RawTask body);
    void bind_raw(std::string_view name, RawInline body);

    [[nodiscard]] bool bound(std::string_view name) const;

    // Registers every bound row with the dispatcher and logs the rows
    // without a body (debug); returns their names in table order.
    std::vector<std::string_view> install(Dispatcher& dispatcher);

private:
    // The row of `name`, after the checks: in the table, not bound yet, and
    // `signature` is the row's (all else throws nimbrel::Error).
    const CommandRow& claim(std::string_view name, const BodySignature& signature);
    const CommandRow& claim_raw(std::string_view name, RunMode mode);
    void add(const CommandRow& row, TaskBody task, MainBody main);

    std::map<std::string_view, Command> bound_;
};

// The text of a signature as the binder's errors show it, for example
// "(node, text content, optional text visibility) -> PostDto, task".
std::string describe(const BodySignature& signature);
BodySignature signature_of(const CommandRow& row);

// Bodies linked into the program, bound when the program starts. Each body's
// source file holds one object of this type at namespace scope; the program
// (and every test that links the bodies) binds them all with bind_linked.
class Linked {
public:
    template <class F>
    Linked(std::string_view name, F* body) {
        add([name, body](Binder& binder) { binder.bind(name, body); });
    }
    // A task body that takes the call as it is (Binder::bind_raw).
    Linked(std::string_view name, RawTask body) {
        add([name, body = std::move(body)](Binder& binder) { binder.bind_raw(name, body); });
    }

private:
    static void add(std::function<void(Binder&)> binding);
    friend void bind_linked(Binder& binder);
};

// Binds every linked body; the first failure throws (the start fails).
void bind_linked(Binder& binder);

// bind_linked into a new binder, then install: the program's start.
std::vector<std::string_view> install_linked(Dispatcher& dispatcher);

}  // namespace nimbrel::desktop::commands
