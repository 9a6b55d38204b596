#pragma once
// Ctrl-C (SIGINT) and SIGTERM end a tool's run as its own decision: the signal sets a flag
// that the tool's loop reads, so the control is destroyed in order and a file it writes is
// finished. SIGPIPE is ignored: a write to a closed standard output fails instead, and the
// tool stops the same way (see ToolOutput::Data).

#include <chrono>

// Installs the handlers; call once, on the main thread, before the control is created.
void WatchInterrupts();

// The signal that asked to stop, or 0.
int InterruptSignal();

// The tools' wait: dispatches the calling thread's messages (the control's events) and
// returns once some came, a signal asked to stop (whichever thread took it) or `due` passed.
void AwaitEventsUntil(std::chrono::steady_clock::time_point due);

// The exit status of a run ended by that signal: 128 + its number (130 for Ctrl-C), as a
// shell reports a process that the signal ended.
int InterruptStatus();
