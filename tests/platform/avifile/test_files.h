#pragma once
// Files, directories and command-line peers (ffmpeg, ffprobe) for the AVI tests.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace avi_test {

using Bytes = std::vector<uint8_t>;

// A directory of its own under the system's temporary directory, removed with everything
// in it (write permission given back first).
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-avi-XXXXXX");
        char* made = mkdtemp(pattern.data());
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string path;
};

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a shell command; its standard output, and whether it exited with status 0.
inline std::string RunCommand(const std::string& command, bool* succeeded = nullptr) {
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
    }
    int status = pipe != nullptr ? pclose(pipe) : -1;
    if (succeeded != nullptr) {
        *succeeded = status == 0;
    }
    return output;
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Deterministic filler bytes.
inline Bytes PatternBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// A small AVI made by the ffmpeg CLI: test pattern video in `videoCodec` at 160x120, 10
// frames/s, with 16-bit mono PCM at 8000 samples/s as its second stream.
inline bool MakeFfmpegAvi(const std::string& path, const std::string& videoCodec,
                          double seconds = 1.5) {
    bool made = false;
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=10 -f lavfi -i "
        "sine=frequency=440:sample_rate=8000 -t " +
            std::to_string(seconds) + " -c:v " + videoCodec + " -g 5 -c:a pcm_s16le -ac 1 -f avi " +
            Quote(path),
        &made);
    return made;
}

// One line per packet of the selected streams ("v", "a:0", "s"): size, flags, md5.
inline std::string PacketList(const std::string& path, const std::string& streams) {
    return RunCommand("ffprobe -v error -select_streams " + streams +
                      " -show_entries packet=size,flags -show_data_hash md5 -of csv=p=0 " +
                      Quote(path));
}

// One line per stream: codec type and codec name, in the file's order.
inline std::string StreamList(const std::string& path) {
    return RunCommand("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                      Quote(path));
}

// The packets of the selected streams copied out by ffmpeg, back to back.
inline Bytes ExtractPackets(const std::string& path, const std::string& streams,
                            const std::string& format, TempDir& dir) {
    static int extractions = 0;
    std::string out = dir / ("extract-" + std::to_string(++extractions) + ".bin");
    RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(path) + " -map 0:" + streams +
               " -c copy -f " + format + " " + Quote(out));
    Bytes bytes = ReadBytes(out);
    std::filesystem::remove(out);
    return bytes;
}

// Limits the size of files this process writes, so that a write fails even for root;
// the limit is lifted again when the guard goes.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &previous); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous{};
};

}  // namespace avi_test
