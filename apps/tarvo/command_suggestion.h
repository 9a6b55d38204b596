#pragma once
// `tarvo help [SUBCOMMAND]`, and a suggestion when the first word is no subcommand:
// "tarvo: no command "ply"; did you mean "play"? (see tarvo --help)".

#include <CLI/CLI.hpp>

#include <string>

// The subcommand name nearest to `word` (by edit distance, at most 2 edits), or "".
std::string NearestCommand(const CLI::App& app, const std::string& word);

// Handles `tarvo help ...` and a mistyped subcommand: the exit status to end with, or -1
// when the command line is for the parser.
int HandleHelpAndMistypes(CLI::App& app, int argc, char** argv);
