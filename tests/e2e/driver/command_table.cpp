#include "command_table.hpp"

#include <utility>

#include "nimbrel/util/error.hpp"

namespace nimbrel::e2e {

namespace {

// Built at static initialisation by the registrations, in no set order.
std::vector<void (*)(CommandTable&)>& registrations() {
    static std::vector<void (*)(CommandTable&)> all;
    return all;
}

}  // namespace

void CommandTable::add(const std::string& name, Command command) {
    if (!commands_.emplace(name, std::move(command)).second) throw Error("duplicate command: " + name);
}

const Command* CommandTable::find(const std::string& name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) out.push_back(name);
    return out;
}

CommandTable CommandTable::from_registrations() {
    CommandTable table;
    for (auto* add_commands : registrations()) add_commands(table);
    return table;
}

CommandRegistration::CommandRegistration(void (*add_commands)(CommandTable&)) {
    registrations().push_back(add_commands);
}

}  // namespace nimbrel::e2e
