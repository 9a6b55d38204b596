#pragma once
// The control's HQMEvent in the words a person reads and as a JSON object a script reads.

#include <nlohmann/json.hpp>

#include <string>

#include "platform/win_types.h"

// "HQMEvent 12 (playback started)"; with the count the event carries for 9 and 11:
// "HQMEvent 11 (recording list: 3 recordings)", "HQMEvent 9 (too many users: 7)".
std::string HQMEventText(LONG eventId, LONG reserve1);

// {"event":"HQMEvent","id":11,"name":"recording list","reserve1":3}.
nlohmann::json HQMEventJson(LONG eventId, LONG reserve1);
