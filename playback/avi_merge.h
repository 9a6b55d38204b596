#pragma once
// The merge of recorded audio into a video file, and the names of the files it uses.
// Called by an engine's merge thread after saving stopped; it touches no engine state, so
// it may run on any thread, one merge per video file at a time.
//
// For the video file "/rec/cam01.avi" (or "C:\rec\cam01.avi": both '/' and '\' separate
// directories) the side audio file is "/rec/cam01.aud" and the new file is
// "/rec/cam01tmp.avi" until it takes the video file's name.

#include <functional>
#include <string>

#include "platform/win_types.h"

// The video file name up to and including its last '/' or '\'; empty when there is none.
std::string VideoFileDirectory(const std::string& videoFileName);

// The file name without the text from its last dot on ("cam01" for "/rec/cam01.avi").
std::string VideoFileBaseName(const std::string& videoFileName);

// directory + base name + ".aud": the raw PCM side file of a video file.
std::string AudioFilePathFor(const std::string& videoFileName);

// directory + base name + "tmp.avi": where the merged file is built.
std::string MergedFilePathFor(const std::string& videoFileName);

// Builds a new AVI file of the recorded audio (raw 16-bit mono PCM at 8000 samples/s from
// `audioFilePath`, first stream) followed by copies of the video and text streams among the
// video file's first two streams, then puts it in the video file's place in one rename and
// deletes the side file. TRUE when all of that was done.
//
// Before the rename the new file is read back: it must hold every byte of the side file and
// every video frame and text record of the video file, each of its size.
//
// FALSE when any step fails; the video file is then exactly as it was, the side file is
// kept, no merged file is left behind, and the debug output says which step failed and why. A
// merged file name that is already taken is never overwritten: the merge refuses and reports FALSE.
//
// `replaced`, when given, runs once the video file's name holds the merged file and the side
// file is deleted (the merge cannot fail after it), before the replaced file's storage is
// given back, which for a large cached file takes a while: a caller reports success there.
BOOL MergeAudioIntoVideoFile(const std::string& videoFileName, const std::string& audioFilePath,
                             const std::function<void()>& replaced = {});
