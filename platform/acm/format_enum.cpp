// The manager's queries over its drivers: the largest format, the formats of a tag, and
// enabling or disabling a driver.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/acm/acm.h"
#include "platform/acm/acm_driver.h"

namespace {

// Gives, for example, "8000 Hz, Mono, 4096 bytes/s", cut to the size of the szFormat field.
void Describe(const WaveFormat& format, char* text) {
    const WAVEFORMATEX& head = format.head;
    std::snprintf(text, ACMFORMATDETAILS_FORMAT_CHARS, "%u Hz, %s, %u bytes/s",
                  static_cast<unsigned>(head.nSamplesPerSec),
                  head.nChannels == 1 ? "Mono" : "Stereo",
                  static_cast<unsigned>(head.nAvgBytesPerSec));
}

DWORD LargestFormat(const AcmDriver& driver) {
    DWORD largest = 0;
    for (const WaveFormat& format : driver.formats) {
        largest = std::max(largest, format.Size());
    }
    return largest;
}

// Offers each format of one driver; false when the callback ended the enumeration.
bool OfferFormats(const AcmDriver& driver, ACMFORMATDETAILS* details, ACMFORMATENUMCB callback,
                  DWORD_PTR instance) {
    for (size_t index = 0; index < driver.formats.size(); ++index) {
        const WaveFormat& format = driver.formats[index];
        // Each round overwrites the same caller-owned structures, so a callback must copy whatever
        // it wants to keep. dwFormatTag is overwritten as well, which is why acmFormatEnum
        // finishes filtering by it before offering anything.
        format.CopyTo(details->pwfx);
        details->dwFormatIndex = static_cast<DWORD>(index);
        details->dwFormatTag = driver.formatTag;
        details->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        Describe(format, details->szFormat);
        if (!callback(&driver, details, instance, details->fdwSupport)) {
            return false;
        }
    }
    return true;
}

}  // namespace

MMRESULT acmMetrics(HACMOBJ object, UINT metric, void* value) {
    if (object != nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (value == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    if (metric != ACM_METRIC_MAX_SIZE_FORMAT) {
        return MMSYSERR_NOTSUPPORTED;
    }
    // The plain header is the minimum, so the answer is usable even with all drivers disabled.
    // Disabled drivers do not count, so enabling one later can raise the result.
    DWORD largest = sizeof(WAVEFORMATEX);
    for (const AcmDriver* driver : AcmDrivers()) {
        if (driver->enabled.load()) {
            largest = std::max(largest, LargestFormat(*driver));
        }
    }
    *static_cast<DWORD*>(value) = largest;
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnum(HACMDRIVER driver, ACMFORMATDETAILS* details, ACMFORMATENUMCB callback,
                       DWORD_PTR instance, DWORD flags) {
    if (driver != nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (details == nullptr || callback == nullptr || details->pwfx == nullptr ||
        details->cbStruct < sizeof(ACMFORMATDETAILS)) {
        return MMSYSERR_INVALPARAM;
    }
    if (flags != 0 && flags != ACM_FORMATENUMF_WFORMATTAG) {
        return MMSYSERR_NOTSUPPORTED;
    }
    const bool byTag = flags == ACM_FORMATENUMF_WFORMATTAG;
    // The tag is given twice, in the details and in the format they point to, and both must agree.
    if (byTag && (details->dwFormatTag == 0 || details->dwFormatTag != details->pwfx->wFormatTag)) {
        return MMSYSERR_INVALPARAM;
    }
    // Drivers are collected and the buffer size is checked for each before the first callback, so
    // a buffer that is too small fails without a partial enumeration.
    std::vector<const AcmDriver*> serving;
    for (const AcmDriver* each : AcmDrivers()) {
        if (each->enabled.load() && (!byTag || each->formatTag == details->dwFormatTag)) {
            if (details->cbwfx < LargestFormat(*each)) {
                return MMSYSERR_INVALPARAM;
            }
            serving.push_back(each);
        }
    }
    // An unserved tag is an error, whereas an enumeration of all formats with no enabled driver
    // succeeds without a callback.
    if (serving.empty() && byTag) {
        return ACMERR_NOTPOSSIBLE;
    }
    for (const AcmDriver* each : serving) {
        if (!OfferFormats(*each, details, callback, instance)) {
            // A callback that stops early is a normal end, so the result is still success.
            break;
        }
    }
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverPriority(HACMDRIVERID driverId, DWORD, DWORD flags) {
    bool known = false;
    for (const AcmDriver* driver : AcmDrivers()) {
        // The handle is only compared with the known drivers here and is dereferenced after a
        // match, so a null or stale value is rejected without being read.
        known = known || driver == driverId;
    }
    if (!known) {
        return MMSYSERR_INVALHANDLE;
    }
    if (flags == ACM_DRIVERPRIORITYF_ENABLE || flags == ACM_DRIVERPRIORITYF_DISABLE) {
        driverId->enabled.store(flags == ACM_DRIVERPRIORITYF_ENABLE);
        return MMSYSERR_NOERROR;
    }
    // Flags of 0 are accepted but change nothing: the priority argument is ignored and the driver
    // order stays fixed.
    return flags == 0 ? MMSYSERR_NOERROR : MMSYSERR_INVALFLAG;
}
