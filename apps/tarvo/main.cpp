// tarvo: the Tarvo audio client control and its tools, one subcommand each.

#include <CLI/CLI.hpp>

#include "command_registry.h"

int main(int argc, char** argv) {
    CLI::App app{"Tarvo, the audio client control for video recording servers, and its tools.",
                 "tarvo"};
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  tarvo host                 script one control over JSON lines on stdin/stdout\n"
        "  tarvo host --help          the requests the script host understands\n"
        "  echo '{\"id\":1,\"get\":\"IPAddress\"}' | tarvo host");
    int exitStatus = 0;
    for (const auto& [name, add] : RegisteredCommands()) {
        add(app, exitStatus);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help prints and succeeds; a bad command line is status 2 for every subcommand.
        return app.exit(error) == 0 ? 0 : 2;
    }
    return exitStatus;
}
