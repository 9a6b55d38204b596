// The playing time of HQM remote playback, as the host reads it.

#include "control/tarvo_ctrl.h"
#include "hqm/hqm_messages.h"

std::string CTarvoCtrl::GetHQMAudioTime() {
    // The stamp of the block hqmEngine took last: kept after a stop and a new link, all zero
    // only until the first block played.
    SYSTEMTIME playing{};
    hqmEngine.GetPlayingTime(&playing);
    if (playing.wYear == 0) {
        return "0";
    }
    char text[kHQMTimeTextCapacity];
    const size_t length = HQMFormatTimeText(playing, text);
    return std::string(text, length);
}
