#pragma once
// The server's readable log on standard output, one line at a time, flushed at once so that
// a program reading the pipe sees each line as it happens. Safe on any thread: one lock
// keeps lines whole. Texts that came from the network go through Quoted first.

#include <string>
#include <string_view>

// Writes one line: "#<connection> <text>", or just the text for connection 0.
void LogLine(int connection, const std::string& text);

// `text` in double quotes, with every byte outside printable ASCII (and the quote and the
// backslash) written as \xNN, so that a peer cannot write to the terminal.
std::string Quoted(std::string_view text);
