/*
 * Builds the text on each call from adjacent literals joined by one line break.
 */
#include "resources/about_dialog.h"

std::string AboutDialogText() {
    return "Tarvo Control, Version 1.0\n"
           "Audio client for video recording servers";
}
