#include "hosted_control.h"

bool HostedControl::Create(CHQMAudioEventSink* sink) {
    instance.emplace(sink);
    if (!*instance) {
        return false;
    }
    control = instance->get();
    window = instance->window();
    object = static_cast<CTarvoCtrl*>(control);
    return true;
}
