/*
 * Maps resource numbers to string literals with a switch; results are never null and are not to be
 * freed.
 */
#include "resources/string_table.h"

const char* LoadResourceString(UINT id) {
    switch (id) {
        case IDS_TARVO:
            return "HQMAudio Control";
        case IDS_TARVO_PPG:
            return "Tarvo Property Page";
        case IDS_TARVO_PPG_CAPTION:
            return "General";
        default:
            return "";
    }
}
