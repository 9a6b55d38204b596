/*
 * Words an event for people or for scripts, with both forms taking the name from the same lookup.
 */
#include "event_text.h"

#include "tarvo/hqm_event_ids.h"

namespace {

std::string Name(LONG eventId) {
    // An id without a name gives a null pointer, which must not reach std::string.
    const char* name = HQMEventName(eventId);
    return name != nullptr ? name : "unknown event";
}

}  // namespace

std::string HQMEventText(LONG eventId, LONG reserve1) {
    std::string text = "HQMEvent " + std::to_string(eventId) + " (" + Name(eventId);
    // Other events leave reserve1 out of the text; the JSON form carries it for each event.
    if (eventId == kHQMEventRecordingList) {
        text += ": " + std::to_string(reserve1) + (reserve1 == 1 ? " recording" : " recordings");
    } else if (eventId == kHQMEventTooManyUsers) {
        text += ": " + std::to_string(reserve1);
    }
    return text + ")";
}

nlohmann::json HQMEventJson(LONG eventId, LONG reserve1) {
    return {
        {"event", "HQMEvent"}, {"id", eventId}, {"name", Name(eventId)}, {"reserve1", reserve1}};
}
