// Saving an engine's played audio: the side file that the refills append to, and the merge
// thread that puts it into the video file once writing ends.

#include <filesystem>
#include <system_error>

#include "platform/debug/debug_output.h"
#include "playback/audio_player.h"
#include "playback/avi_merge.h"

BOOL CAudioPlayer::OpenAudioFile(const std::string& videoFile) {
    // A merge still running reads the names and the side file replaced below, and would set
    // its done or failed event for a writer that is not its own.
    std::lock_guard<std::mutex> writing(writingLock);
    EndMergeThread();
    if (videoFile.empty()) {
        return FALSE;
    }
    mergeStarted = FALSE;
    videoFileName = videoFile;
    directory = VideoFileDirectory(videoFile);
    audioFilePath = AudioFilePathFor(videoFile);

    std::lock_guard<std::mutex> lock(fileLock);
    audioFile.close();
    audioFile.clear();
    // A video named like its own side file ("x.aud") would be truncated by the side file.
    if (audioFilePath == videoFileName) {
        return FALSE;
    }
    audioFile.open(audioFilePath,
                   std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    if (!audioFile.is_open()) {
        audioFile.clear();
        return FALSE;
    }
    saveEnabled = TRUE;
    return TRUE;
}

BOOL CAudioPlayer::WriteBlockToFile() {
    std::lock_guard<std::mutex> refill(refillLock);
    std::shared_lock<std::shared_mutex> held(areasLock);
    return WriteFrameToFile(areas != nullptr ? areas->frameArea : nullptr);
}

BOOL CAudioPlayer::WriteFrameToFile(const BYTE* frame) {
    std::lock_guard<std::mutex> lock(fileLock);
    if (!audioFile.is_open()) {
        return FALSE;
    }
    if (frame != nullptr) {
        audioFile.write(reinterpret_cast<const char*>(frame), frameLength);
    }
    // A failed write keeps the stream failed, so the merge refuses the incomplete file.
    return audioFile.good() ? TRUE : FALSE;
}

BOOL CAudioPlayer::StopWritingAndMerge() {
    std::lock_guard<std::mutex> writing(writingLock);
    if (!saveEnabled || mergeStarted) {
        return FALSE;
    }
    mergeStarted = TRUE;
    saveEnabled = FALSE;
    EndMergeThread();
    mergeThread =
        AfxBeginThread(MergeThreadProc, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    mergeThread->ResumeThread();
    return TRUE;
}

UINT CAudioPlayer::MergeThreadProc(void* parameter) {
    return static_cast<CAudioPlayer*>(parameter)->RunMergeThread();
}

UINT CAudioPlayer::RunMergeThread() {
    saveEnabled = FALSE;
    BOOL complete = FALSE;
    {
        // A refill that saw saveEnabled set just before it was cleared appends its block
        // first: the side file is read only once this lock was taken.
        std::lock_guard<std::mutex> lock(fileLock);
        if (audioFile.is_open()) {
            audioFile.close();  // flushes the last blocks
            complete = !audioFile.fail();
        }
        audioFile.clear();
    }
    if (!complete) {
        OutputDebugStringF("AVI merge of %s failed: the side file %s was not written whole\n",
                           videoFileName.c_str(), audioFilePath.c_str());
    }
    // The video file stays as it was unless the merge is whole.
    // Success is reported as soon as the video file holds the merged file, before the merge
    // gives back the replaced file's storage.
    if (!complete || !MergeAudioIntoVideoFile(videoFileName, audioFilePath,
                                              [this] { mergeDoneEvent.SetEvent(); })) {
        // An empty side file holds nothing worth keeping beside the video.
        std::error_code error;
        if (!audioFilePath.empty() && std::filesystem::is_regular_file(audioFilePath, error) &&
            std::filesystem::file_size(audioFilePath, error) == 0 && !error) {
            std::filesystem::remove(audioFilePath, error);
        }
        mergeFailedEvent.SetEvent();
        return 0;
    }
    return 1;
}

void CAudioPlayer::EndMergeThread() {
    if (mergeThread != nullptr) {
        mergeThread->Wait(INFINITE);
        delete mergeThread;
        mergeThread = nullptr;
    }
}
