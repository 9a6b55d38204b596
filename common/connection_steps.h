#pragma once
// The one idiom of the connection threads (HQM command and data, talk-back): a thread's body
// is a list of named steps, each returning its thread's outcome enum. Every such enum has
// kGoOn; any other value ends the sequence and names how the thread ends.

#include <cstddef>

// Runs `steps` of `session` in order until one returns something other than kGoOn, and
// returns that outcome (kGoOn when every step went on).
template <class Session, class Outcome, size_t N>
Outcome RunConnectionSteps(Session& session, Outcome (Session::*const (&steps)[N])()) {
    for (Outcome (Session::*step)() : steps) {
        const Outcome outcome = (session.*step)();
        if (outcome != Outcome::kGoOn) {
            return outcome;
        }
    }
    return Outcome::kGoOn;
}
