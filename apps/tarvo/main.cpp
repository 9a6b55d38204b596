// tarvo: the Tarvo audio client control and its tools, one subcommand each.

#include <CLI/CLI.hpp>

#include <cstdio>

#include "command_registry.h"
#include "command_suggestion.h"

int main(int argc, char** argv) {
    CLI::App app{"Tarvo, the audio client control for video recording servers, and its tools.",
                 "tarvo"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "tarvo " TARVO_VERSION, "print the version and exit");
    // One line for a bad command line, named after the subcommand it was meant for.
    app.failure_message([](const CLI::App* command, const CLI::Error& error) {
        std::string name = "tarvo";
        for (const CLI::App* sub : command->get_subcommands()) {
            name += " " + sub->get_name();
        }
        return name + ": " + error.what() + " (see --help)\n";
    });
    app.footer(
        "Examples:\n"
        "  tarvo demo                 a recording server on loopback, then play, save and talk\n"
        "  TARVO_PASSWORD=1234 tarvo list --server 10.0.0.5:5000 --date 20240229\n"
        "  TARVO_PASSWORD=1234 tarvo play --server 10.0.0.5:5000 --date 20240229 \\\n"
        "      --from 10:15 --to 10:16 --out clip.wav\n"
        "  tarvo talk --server 10.0.0.5:5001 --tone 440 --seconds 5\n"
        "  echo '{\"id\":1,\"get\":\"IPAddress\"}' | tarvo host\n"
        "  tarvo regsvr               register the module built beside this command\n"
        "  tarvo help play            the options and examples of one command\n"
        "Each command has --help with its options and more examples. Dates and times are UTC.");
    int exitStatus = 0;
    for (const auto& [name, add] : RegisteredCommands()) {
        add(app, exitStatus);
    }
    if (const int handled = HandleHelpAndMistypes(app, argc, argv); handled >= 0) {
        return handled;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help prints and succeeds; a bad command line is status 2 for every subcommand.
        return app.exit(error) == 0 ? 0 : 2;
    }
    return exitStatus;
}
