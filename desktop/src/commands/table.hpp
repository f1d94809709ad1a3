// The command table: the 99 commands the page may call, fixed when the
// program is built. Each row gives the command's name, the values the
// application injects (in declared order, before the arguments), its
// arguments with their keys, JSON types and optional flags in declared order,
// its result kind and its run mode. The table is the page's contract; bodies
// are bound to rows by name (commands/binder.hpp). An argument or a result
// marked secret holds a key: the dispatcher and the binder wipe their copies
// of it once the call has ended.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"

namespace nimbrel::desktop::commands {

// What the application hands a body instead of reading it from the call.
enum class Inject {
    node,        // the node handle `nodeState`
    identities,  // the identity manager `idState`
    shell,       // the shell's application handle
};

struct Injected {
    Inject kind;
    std::string_view name;  // as error texts name it: "state", "nodeState", "idState", "app"
};

enum class ResultKind {
    null,            // a command that only acts
    boolean,
    u64,
    text,
    text_or_null,
    record,          // one result record
    record_list,     // a list of them
    record_or_null,
    object,          // an object without a record name
    object_or_null,
};

struct Result {
    ResultKind kind = ResultKind::null;
    std::string_view record;  // the record's name for the record and object kinds
    bool secret = false;      // a text holding a key (text kinds only)
};

enum class RunMode { task, inline_call };

struct CommandRow {
    std::string_view name;
    std::vector<Injected> injected;
    std::vector<Param> args;
    Result result;
    RunMode mode = RunMode::task;
};

// The rows in the table's order (grouped as the page's areas are).
std::span<const CommandRow> command_table();

// The row of `name` (exact, case-sensitive), or nullptr.
const CommandRow* find_row(std::string_view name);

// A short text of an argument type ("text", "u64", "list of text", ...).
std::string_view type_name(ArgType type);
std::string_view inject_name(Inject kind);
// "PostDto", "list of PostDto", "text or null", ...
std::string describe(const Result& result);

}  // namespace nimbrel::desktop::commands
