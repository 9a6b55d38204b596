#pragma once
// The subcommands of the tarvo command. Each lives in its own file and registers itself
// there with one line:
//
//   static const CommandRegistration registration{"host", AddHostCommand};
//
// where AddHostCommand adds the subcommand to the application and, in its callback, stores
// the process's exit status.

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

using CommandAdder = void (*)(CLI::App& app, int& exitStatus);

struct CommandRegistration {
    CommandRegistration(const char* name, CommandAdder add);
};

// Every registered subcommand, by name.
std::vector<std::pair<std::string, CommandAdder>> RegisteredCommands();
