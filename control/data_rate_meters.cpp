// The data-rate meters as the host reads them: the one-way meter while one-way audio plays,
// the two-way meter while talk-back runs.

#include "control/tarvo_ctrl.h"

float CTarvoCtrl::GetOneWayDataRate() {
    return oneWayMeter.Read(oneWayActive);
}

float CTarvoCtrl::GetTwoWayDataRate() {
    return twoWayMeter.Read(talkbackLink.running.load());
}

float CTarvoCtrl::ResetDataRate() {
    return 0.0f;
}

void CTarvoCtrl::ResetOneWayMeter() {
    oneWayMeter.Reset();
}

void CTarvoCtrl::ResetTwoWayMeter() {
    twoWayMeter.Reset();
}
