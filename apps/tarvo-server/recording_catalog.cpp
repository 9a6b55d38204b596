/*
 * Builds the list of recordings from a folder and answers which of them touch a time range.
 * LoadFolder reads each WAV file's format, works out its start and end from the name or the
 * modification time, and sorts by start, an order Find passes on. Until a folder is loaded, Find
 * makes up hourly recordings instead of searching the list.
 */
#include "apps/tarvo-server/recording_catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace {

using namespace std::chrono;

// Reads the first `count` characters and ignores what follows, which is why a file name may go on
// after its seconds.
bool Digits(std::string_view text, size_t count, int* value) {
    if (text.size() < count) {
        return false;
    }
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

// YYYYMMDD, an optional - _ or T, then HHMMSS.
bool StartFromName(std::string_view stem, RecordingTime* start) {
    int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
    // The order matters: substr throws when it starts past the end of the text, and each
    // successful Digits call proves the text long enough for the next substr.
    if (!Digits(stem, 4, &yearValue) || !Digits(stem.substr(4), 2, &monthValue) ||
        !Digits(stem.substr(6), 2, &dayValue)) {
        return false;
    }
    std::string_view time = stem.substr(8);
    if (!time.empty() && (time[0] == '-' || time[0] == '_' || time[0] == 'T')) {
        time.remove_prefix(1);
    }
    if (!Digits(time, 2, &hour) || !Digits(time.substr(2), 2, &minute) ||
        !Digits(time.substr(4), 2, &second)) {
        return false;
    }
    const year_month_day date{year{yearValue}, month(unsigned(monthValue)),
                              day(unsigned(dayValue))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    *start = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    return true;
}

}  // namespace

bool RecordingCatalog::LoadFolder(const std::filesystem::path& folder,
                                  std::vector<std::string>* notes, std::string* error) {
    std::error_code listError;
    std::filesystem::directory_iterator entries(folder, listError);
    if (listError) {
        *error = "cannot read " + folder.string() + ": " + listError.message();
        return false;
    }
    // Changed after the folder has opened, so a failed call leaves the catalog as it was.
    generated = false;
    files.clear();
    for (const auto& entry : entries) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The extension was lowered first, so .WAV counts too. Subfolders are skipped, not
        // searched.
        if (!entry.is_regular_file() || extension != ".wav") {
            continue;
        }
        Recording recording{};
        std::string reason;
        if (!ReadWavInfo(entry.path(), &recording.wav, &reason)) {
            notes->push_back("left out " + entry.path().filename().string() + ": " + reason);
            continue;
        }
        recording.file = entry.path();
        const milliseconds length{WavDurationMs(recording.wav)};
        if (StartFromName(entry.path().stem().string(), &recording.start)) {
            recording.end = recording.start + length;
        } else {
            // The modification time is taken as the moment the recording ended, so the start lies
            // its length before that.
            const auto modified = file_clock::to_sys(entry.last_write_time());
            recording.end = floor<milliseconds>(modified);
            recording.start = recording.end - length;
        }
        files.push_back(std::move(recording));
    }
    std::sort(files.begin(), files.end(),
              [](const Recording& a, const Recording& b) { return a.start < b.start; });
    return true;
}

std::vector<Recording> RecordingCatalog::Find(RecordingTime from, RecordingTime to) const {
    std::vector<Recording> found;
    if (!generated) {
        for (const Recording& recording : files) {
            // Both ends are inclusive: a recording that ends exactly at `from` is found.
            if (recording.start <= to && recording.end >= from) {
                found.push_back(recording);
            }
        }
        return found;
    }
    // The first hour whose recording still runs at `from`, then every hour up to `to`.
    RecordingTime hour = ceil<hours>(from - kGeneratedLength);
    // With `from` at 10:00:30 the search starts at 10:00, as 09:59:30 rounds up to it. At 10:01:00
    // it still does, but one millisecond later it starts at 11:00.
    for (; hour <= to; hour += hours{1}) {
        // The empty path is what tells RecordingAudio::Open to use the sweep.
        found.push_back(Recording{hour, hour + kGeneratedLength, {}, {}});
    }
    return found;
}

std::string RecordingTimeText(RecordingTime time) {
    // floor rounds towards the earlier day, so times before 1970 also get the right date.
    // Milliseconds are dropped: 10:15:00.999 is written as 101500.
    const sys_days date = floor<days>(time);
    const year_month_day ymd{date};
    const hh_mm_ss clock{floor<seconds>(time - date)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}
