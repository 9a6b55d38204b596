// The merge of one minute of side audio into a 200 MB AVI (720p MJPEG with PCM, made by the
// ffmpeg CLI when the benchmark starts), against the ffmpeg CLI remuxing the same input
// with -c copy. Both read the video from the page cache; the merge also waits for its file
// to reach the disk (fsync) before it replaces the video, which ffmpeg does not.
//   build/bench/avi_merge_bench --benchmark_repetitions=3
// With --merge-once VIDEO it merges VIDEO's side file (VIDEO without its extension, .aud)
// once, prints the seconds until the merge reported success and until it returned (having
// given back the replaced file's storage), and exits 0 on success:
// bench/avi_merge_vs_copy.sh times that against cp and ffmpeg.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "playback/avi_merge.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVideoSeconds = 112;     // about 200 MB at 720p, quality 2
constexpr size_t kSideBytes = 960000;  // one minute of 16-bit mono at 8000 samples/s

std::string Quote(const std::string& text) {
    return "'" + text + "'";  // the paths below hold no quote
}

// The inputs, made once: the video, the side audio raw and as WAV (for ffmpeg).
struct BenchInput {
    BenchInput() {
        std::string pattern = (fs::temp_directory_path() / "tarvo-avi-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        video = dir + "/source.avi";
        std::string make =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
            "-f lavfi -i sine=sample_rate=8000 -t " +
            std::to_string(kVideoSeconds) + " -c:v mjpeg -q:v 2 -c:a pcm_s16le -ac 1 " +
            Quote(video);
        made = std::system(make.c_str()) == 0;
        side.resize(kSideBytes);
        uint32_t state = 1;
        for (auto& byte : side) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        wav = dir + "/side.wav";
        std::ofstream(dir + "/side.raw", std::ios::binary).write(side.data(), side.size());
        std::string convert = "ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i " +
                              Quote(dir + "/side.raw") + " " + Quote(wav);
        made = made && std::system(convert.c_str()) == 0;
    }
    ~BenchInput() { fs::remove_all(dir); }

    std::string dir;
    std::string video;
    std::string wav;
    std::vector<char> side;
    bool made = false;
};

BenchInput& Input() {
    static BenchInput input;
    return input;
}

void BM_MergeAudioIntoVideoFile(benchmark::State& state) {
    BenchInput& input = Input();
    if (!input.made) {
        state.SkipWithError("ffmpeg could not make the input");
        return;
    }
    const std::string video = input.dir + "/cam01.avi";
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(input.video, video, fs::copy_options::overwrite_existing);
        std::ofstream(AudioFilePathFor(video), std::ios::binary)
            .write(input.side.data(), input.side.size());
        state.ResumeTiming();
        if (!MergeAudioIntoVideoFile(video, AudioFilePathFor(video))) {
            state.SkipWithError("merge failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * fs::file_size(input.video));
}

void BM_FfmpegRemuxCopy(benchmark::State& state) {
    BenchInput& input = Input();
    if (!input.made) {
        state.SkipWithError("ffmpeg could not make the input");
        return;
    }
    // The same fresh copy of the video as the merge gets, so that both start alike.
    const std::string video = input.dir + "/cam01.avi";
    const std::string out = input.dir + "/remuxed.avi";
    const std::string command = "ffmpeg -nostdin -v error -y -i " + Quote(video) + " -i " +
                                Quote(input.wav) + " -map 1:a -map 0:v -c copy " + Quote(out);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        fs::copy_file(input.video, video, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * fs::file_size(input.video));
}

BENCHMARK(BM_MergeAudioIntoVideoFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FfmpegRemuxCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--merge-once") {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point reported = start;
        const BOOL merged = MergeAudioIntoVideoFile(argv[2], AudioFilePathFor(argv[2]),
                                                    [&] { reported = Clock::now(); });
        const std::chrono::duration<double> untilReport = reported - start;
        const std::chrono::duration<double> untilReturn = Clock::now() - start;
        std::printf("%.3f %.3f\n", untilReport.count(), untilReturn.count());
        return merged ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
