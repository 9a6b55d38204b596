#pragma once
// libavcodec's own log lines (a refused bit rate, a damaged frame) go to the debugger
// output, never to the user's terminal. Installed once, process-wide, on first use of the
// codec manager; safe on any thread.

void RouteCodecLog();
