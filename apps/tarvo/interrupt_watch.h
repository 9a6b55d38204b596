#pragma once
// Ctrl-C (SIGINT) and SIGTERM end a tool's run as its own decision: the signal sets a flag
// that the tool's loop reads, so the control is destroyed in order and a file it writes is
// finished. SIGPIPE is ignored: a write to a closed standard output fails instead, and the
// tool stops the same way (see ToolOutput::Data).

// Installs the handlers; call once, on the main thread, before the control is created.
void WatchInterrupts();

// The signal that asked to stop, or 0.
int InterruptSignal();

// Readable once a signal asked to stop, for a loop to wait on (whichever thread took it).
int InterruptFd();

// The exit status of a run ended by that signal: 128 + its number (130 for Ctrl-C), as a
// shell reports a process that the signal ended.
int InterruptStatus();
