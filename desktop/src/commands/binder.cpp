// The binder's checks, the lookup of injected values, and the list of bodies
// linked into the program.
#include "commands/binder.hpp"

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::commands {

namespace {

// Matches command bodies to table rows and hands the matched ones to the dispatcher. Linked
// objects queue bindings; binding checks each body's signature against its row and stores a
// Command, and install then moves the stored commands out in table order. At call time the wrapper
// looks up the row's injected values before the body starts, so a missing one fails the call
// instead of reaching the body as a null reference.
std::string describe(const BodyParam& p, const Param* arg) {
    switch (p.kind) {
        case BodyParam::Kind::injected: return std::string(inject_name(p.inject));
        case BodyParam::Kind::pool: return "blocking pool";
        case BodyParam::Kind::argument: break;
    }
    std::string out = p.optional ? "optional " : "";
    out += type_name(p.type);
    if (arg) out += " " + arg->key;
    return out;
}

bool same(const BodyParam& a, const BodyParam& b) {
    if (a.kind != b.kind) return false;
    // Only the fields that mean something for the kind are compared; the others hold fillers.
    // `copies` is left out on purpose: a by-value text and a const reference both match a text
    // argument, and `claim` checks secrets separately.
    if (a.kind == BodyParam::Kind::injected) return a.inject == b.inject;
    if (a.kind == BodyParam::Kind::argument) return a.type == b.type && a.optional == b.optional;
    return true;
}

bool same(const Result& a, const Result& b) { return a.kind == b.kind && a.record == b.record; }

// The body's parameters without the pool, which no row declares.
std::vector<BodyParam> declared(const BodySignature& signature) {
    std::vector<BodyParam> out;
    for (const auto& p : signature.params) {
        if (p.kind != BodyParam::Kind::pool) out.push_back(p);
    }
    return out;
}

// Linked objects in other source files call this during static initialisation, whose order across
// files is not fixed. A function-local static is built on first use, so the list exists whichever
// object comes first.
std::vector<std::function<void(Binder&)>>& linked_bindings() {
    static std::vector<std::function<void(Binder&)>> bindings;
    return bindings;
}

[[noreturn]] void missing(const Call& call, std::string_view name) {
    throw Error("command " + std::string(call.command) + " cannot run here: `" + std::string(name) +
                "` is not available");
}

// The command keeps the body (and so these pointers) alive while it runs.
boost::asio::awaitable<Json> run_raw(const RawTask* body, const CommandRow* row, const Call* call) {
    // A raw body has no signature in which to ask for the pool, so the lookup is told not to fetch
    // it.
    Context context = detail::lookup(*row, *call, false);
    auto running = (*body)(*call, context);
    co_return co_await std::move(running);
}

}  // namespace

// Builds the signature a body must have: injected values first, then arguments, both in row order.
// The Inject and ArgType values that do not apply to a kind are fillers.
BodySignature signature_of(const CommandRow& row) {
    BodySignature out;
    for (const auto& i : row.injected) out.params.push_back({BodyParam::Kind::injected, i.kind, ArgType::text, false});
    for (const auto& a : row.args) out.params.push_back({BodyParam::Kind::argument, Inject::node, a.type, a.optional});
    out.result = row.result;
    out.mode = row.mode;
    return out;
}

std::string describe(const BodySignature& signature) {
    std::string out = "(";
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
        if (i) out += ", ";
        out += describe(signature.params[i], nullptr);
    }
    out += ") -> " + commands::describe(signature.result);
    out += signature.mode == RunMode::task ? ", task" : ", inline";
    return out;
}

namespace detail {

// Fills only the members the row declares, so the others stay null. The context's shared pointers
// keep the values alive for as long as the caller holds it, which the wrappers do until the body
// has finished.
Context lookup(const CommandRow& row, const Call& call, bool pool) {
    Context context;
    auto& managed = call.dispatcher.managed();
    for (const auto& injected : row.injected) {
        switch (injected.kind) {
            case Inject::node:
                context.node = managed.get<NodeHandle>();
                if (!context.node) missing(call, injected.name);
                break;
            case Inject::identities:
                context.identities = managed.get<IdentityState>();
                if (!context.identities) missing(call, injected.name);
                break;
            case Inject::shell:
                context.app = managed.get<AppHandle>();
                if (!context.app) missing(call, injected.name);
                break;
        }
    }
    if (pool) {
        context.pool = managed.get<BlockingPool>();
        if (!context.pool) missing(call, "blocking pool");
    }
    return context;
}

}  // namespace detail

// Checks that need no signature, shared by typed and raw bodies: the row exists, has no body yet
// and runs in the given mode. Nothing is stored here, so a failed claim leaves the binder
// unchanged.
const CommandRow& Binder::claim_raw(std::string_view name, RunMode mode) {
    const CommandRow* row = find_row(name);
    if (!row) throw Error("no command named " + std::string(name) + " in the command table");
    if (bound_.count(row->name) != 0) throw Error("command " + std::string(name) + " has a body already");
    if (row->mode != mode) {
        throw Error("command " + std::string(name) + " runs " + (row->mode == RunMode::task ? "as a task" : "inline") +
                    "; its body must too");
    }
    return *row;
}

const CommandRow& Binder::claim(std::string_view name, const BodySignature& signature) {
    const CommandRow& row = claim_raw(name, signature.mode);
    const BodySignature wanted = signature_of(row);
    const std::vector<BodyParam> given = declared(signature);
    // The run mode is already settled by `claim_raw`, so only parameters and result remain. The
    // size test comes first and keeps the loop within both lists.
    bool match = given.size() == wanted.params.size() && same(signature.result, wanted.result);
    for (std::size_t i = 0; match && i < given.size(); ++i) match = same(given[i], wanted.params[i]);
    if (!match) {
        std::string table = "(";
        // `i` walks all parameters while `a` counts arguments alone. With one injected value and
        // two arguments, i=1 takes args[0] and i=2 takes args[1], so the message can show each
        // argument's key.
        for (std::size_t i = 0, a = 0; i < wanted.params.size(); ++i) {
            if (i) table += ", ";
            const bool argument = wanted.params[i].kind == BodyParam::Kind::argument;
            table += describe(wanted.params[i], argument ? &row.args[a++] : nullptr);
        }
        table += ") -> " + commands::describe(row.result);
        throw Error("command " + std::string(name) + " takes " + table + " but its body takes " +
                    describe(signature));
    }
    // The lists match by now, so each argument of the body has its entry in `row.args` and `a`
    // stays in range.
    for (std::size_t i = 0, a = 0; i < given.size(); ++i) {
        if (given[i].kind != BodyParam::Kind::argument) continue;
        const Param& arg = row.args[a++];
        if (arg.secret && given[i].copies) {
            throw Error("command " + std::string(name) + " must take its secret argument " + arg.key +
                        " as const std::string&: a copy of its own would outlive the call unwiped");
        }
    }
    return row;
}

void Binder::add(const CommandRow& row, TaskBody task, MainBody main) {
    // ResultHeld wipes just the two text kinds, so a secret of another kind would be left in
    // memory and is refused.
    if (row.result.secret && row.result.kind != ResultKind::text && row.result.kind != ResultKind::text_or_null) {
        throw Error("command " + std::string(row.name) + " marks a result secret that is not a text");
    }
    Command command;
    command.name = std::string(row.name);
    command.params = row.args;
    command.task = std::move(task);
    command.main = std::move(main);
    command.secret_answer = row.result.secret;
    // The map key is a view of the row's own name, not of the caller's `name`, so it does not
    // depend on the text passed to bind.
    bound_.emplace(row.name, std::move(command));
}

void Binder::bind_raw(std::string_view name, RawTask body) {
    const CommandRow* row = &claim_raw(name, RunMode::task);
    // Copies of the lambda share one body, so the raw pointer given to the coroutine stays valid
    // while any copy lives.
    auto shared = std::make_shared<RawTask>(std::move(body));
    add(*row, [row, shared](const Call& call) { return run_raw(shared.get(), row, &call); }, {});
}

void Binder::bind_raw(std::string_view name, RawInline body) {
    const CommandRow* row = &claim_raw(name, RunMode::inline_call);
    add(*row, {}, [row, body = std::move(body)](const Call& call, Reply& reply) {
        Context context = detail::lookup(*row, call, false);
        reply.result(body(call, context));
    });
}

bool Binder::bound(std::string_view name) const { return bound_.count(name) != 0; }

// Walks the table instead of the map, so registration and the returned names follow table order.
// Installed entries are erased, after which `bound` answers false for them.
std::vector<std::string_view> Binder::install(Dispatcher& dispatcher) {
    std::vector<std::string_view> unbound;
    for (const auto& row : command_table()) {
        auto it = bound_.find(row.name);
        if (it == bound_.end()) {
            unbound.push_back(row.name);
            continue;
        }
        dispatcher.add(std::move(it->second));
        bound_.erase(it);
    }
    if (!unbound.empty()) {
        std::string names;
        for (auto name : unbound) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        util::logger("desktop")->debug("{} commands have no body and are not registered: {}", unbound.size(), names);
    }
    return unbound;
}

void Linked::add(std::function<void(Binder&)> binding) { linked_bindings().push_back(std::move(binding)); }

// Bindings stay in the list after use, so each new binder can be filled from the same set.
void bind_linked(Binder& binder) {
    for (const auto& binding : linked_bindings()) binding(binder);
}

std::vector<std::string_view> install_linked(Dispatcher& dispatcher) {
    Binder binder;
    bind_linked(binder);
    return binder.install(dispatcher);
}

}  // namespace nimbrel::desktop::commands
