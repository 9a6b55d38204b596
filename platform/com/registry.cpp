/*
 * Reads and rewrites one JSON registry file that several processes may change at once. Both public
 * operations work out the path from the environment on each call and load the file through the
 * same reader, which turns a missing or blank file into an empty object. An update takes the lock,
 * reads, lets the callback edit the parsed content in memory, then puts a complete new file in
 * place. That order matters: content read before the lock was held could be stale and would
 * overwrite another process's change.
 */
#include "platform/com/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

// An unset variable and one set to nothing both come back empty, so callers fall through to their
// next choice in either case.
std::string EnvironmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A descriptor closed when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // A copy would close the same number twice, and by then the number might belong to another
    // file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd; }

  private:
    int fd;
};

HRESULT ReadRegistryFile(const std::string& path, nlohmann::json* registry) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        // errno is still the one from open, because the constructor only stores the number.
        if (errno == ENOENT || errno == ENOTDIR) {
            *registry = nlohmann::json::object();
            return S_OK;
        }
        return REGDB_E_READREGDB;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return REGDB_E_READREGDB;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    // The parser rejects blank text as malformed, so without this test an empty file would make
    // every read and update fail.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        *registry = nlohmann::json::object();
        return S_OK;
    }
    // The last argument turns parser exceptions off. Malformed text gives a discarded value
    // instead, which matters because ReadRegistry has no handler.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return REGDB_E_READREGDB;
    }
    *registry = std::move(parsed);
    return S_OK;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text: of 10 bytes it may accept 4, and the next round then
    // sends the 6 that start at offset 4.
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Writes a temporary file next to `path`, flushes it to the disk and renames it over `path`.
HRESULT ReplaceRegistryFile(const std::string& path, const std::string& text) {
    // The process number keeps processes apart and the serial keeps calls within one process
    // apart, as in registry.json.tmp.41.0 and registry.json.tmp.41.1. O_EXCL then refuses a name
    // that already exists rather than writing into that file.
    static std::atomic<unsigned> serial{0};
    const std::string temporary =
        path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));
    bool written = false;
    {
        FileDescriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (file.Get() < 0) {
            return REGDB_E_WRITEREGDB;
        }
        // The data must be on the disk before the rename; otherwise a crash could leave the new
        // name pointing at incomplete content.
        written = WriteAll(file.Get(), text) && fsync(file.Get()) == 0;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return REGDB_E_WRITEREGDB;
    }
    // The rename itself reaches the disk with its folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent path, so the current folder is opened for it.
    FileDescriptor directory(
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0) {
        fsync(directory.Get());
    }
    return S_OK;
}

}  // namespace

std::string RegistryFilePath() {
    const std::string named = EnvironmentText("TARVO_REGISTRY");
    if (!named.empty()) {
        return named;
    }
    std::string configHome = EnvironmentText("XDG_CONFIG_HOME");
    if (configHome.empty()) {
        configHome = EnvironmentText("HOME") + "/.config";
    }
    return configHome + "/tarvo/registry.json";
}

HRESULT ReadRegistry(nlohmann::json* registry) {
    if (registry == nullptr) {
        return E_POINTER;
    }
    return ReadRegistryFile(RegistryFilePath(), registry);
}

HRESULT UpdateRegistry(const std::function<HRESULT(nlohmann::json& registry)>& change) {
    const std::string path = RegistryFilePath();
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code failed;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, failed);
        if (failed) {
            return REGDB_E_WRITEREGDB;
        }
    }
    // The lock sits on a file of its own because each update replaces the registry file. A lock on
    // the registry itself would stay with the replaced file and not stop whoever opens the new
    // one.
    FileDescriptor lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.Get() < 0) {
        return REGDB_E_WRITEREGDB;
    }
    // Each call opens its own descriptor, so flock also excludes other threads of this process.
    // For the same reason `change` must not call UpdateRegistry for the same file: it would wait
    // for the lock its own caller holds.
    while (flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return REGDB_E_WRITEREGDB;
        }
    }
    nlohmann::json registry;
    const HRESULT read = ReadRegistryFile(path, &registry);
    if (FAILED(read)) {
        return read;
    }
    std::string text;
    try {
        const HRESULT changed = change(registry);
        // Success codes other than S_OK also stop here, and the edits made in memory are dropped.
        if (changed != S_OK) {
            return changed;
        }
        // Text that is not valid UTF-8, which a file path may contain, gets replacement
        // characters; the default handler would throw instead.
        text = registry.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const nlohmann::json::exception&) {
        // A section or entry of another shape than ours, as a hand edit may leave.
        return REGDB_E_READREGDB;
    }
    // The lock is released with its descriptor, after the new file is in place.
    return ReplaceRegistryFile(path, text);
}
