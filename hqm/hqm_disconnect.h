#pragma once
// The HQM disconnect sequence, run by HQMDisconnect, by HQMConnect before a new link and by
// the control's stop routine. It drops the requests not yet served, closes the command
// connection before it sets the stop signal (so a command thread blocked in a send or a
// receive fails at once), waits for the command thread, closes the data connection, waits
// for the data thread, and frees the stored recording list; recordingCount keeps its value.
//
// Threads: the host's thread only. The waits have no time limit; the HQM threads never
// wait for the host's thread, so they always end once woken.

class CTarvoCtrl;

void HQMDisconnectSequence(CTarvoCtrl& control);
