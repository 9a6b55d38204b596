/*
 * Gathers subcommands as their registration objects are constructed, and hands them out as a
 * sorted copy.
 */
#include "command_registry.h"

#include <algorithm>

namespace {

std::vector<std::pair<std::string, CommandAdder>>& Registry() {
    // Built on first use, so registrations in other files work whatever order their static objects
    // are constructed in.
    static std::vector<std::pair<std::string, CommandAdder>> registry;
    return registry;
}

}  // namespace

CommandRegistration::CommandRegistration(const char* name, CommandAdder add) {
    Registry().emplace_back(name, add);
}

std::vector<std::pair<std::string, CommandAdder>> RegisteredCommands() {
    auto commands = Registry();
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return commands;
}
