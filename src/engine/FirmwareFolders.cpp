// The engine's folders and the images the start found in "firmwares".

#include "engine/FirmwareFolders.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "Utils.h"
#include "common/FirmwareHeader.h"
#include "common/Helpers.h"

namespace {

// Both "firmwares" and "files" are made under the base, and "accepted" is made inside "firmwares";
// only files matching "*.bin" count as images.
const char* const FirmwaresDirectoryName = "firmwares";
const char* const AcceptedDirectoryName = "accepted";
const char* const FilesDirectoryName = "files";
const char* const FirmwarePattern = "*.bin";

} // namespace

// Logged under the engine's name: the folders' lines are the start's.
FirmwareFolders::FirmwareFolders()
    : Common::Logger("Engine")
{
}

// The base is read only by make, so a new base changes the paths only at the next noteAtStart;
// paths already made keep the old base.
void FirmwareFolders::setBase(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(mutex);
    base = directory;
}

std::string FirmwareFolders::files() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return filesDirectory;
}

std::string FirmwareFolders::firmwares() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return firmwaresDirectory;
}

std::string FirmwareFolders::accepted() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return acceptedDirectory;
}

bool FirmwareFolders::make()
{
    // The base is copied under the lock, which is then let go, so the disk work and logging below
    // never hold the mutex that the path getters wait on.
    std::string root;
    {
        std::lock_guard<std::mutex> lock(mutex);
        root = base;
    }
    if (root.empty()) {
        root = Common::Helpers::getExecutableDirectory();
    }
    log(Log::Info, "Detected app path %s", root.c_str());
    const std::string firmwares = Utils::combinePath(root, FirmwaresDirectoryName);
    const std::string accepted = Utils::combinePath(firmwares, AcceptedDirectoryName);
    const std::string files = Utils::combinePath(root, FilesDirectoryName);

    // A "files" folder that cannot be made is logged but does not fail make; its path then stays
    // as it was, which is empty if it was never made.
    if (Common::Helpers::mkdir(files)) {
        std::lock_guard<std::mutex> lock(mutex);
        filesDirectory = files;
    } else {
        log(Log::Error, "Could not create files directory %s: %s", files.c_str(), std::strerror(errno));
    }

    // The check short-circuits, so "accepted" is not tried when "firmwares" fails, and errno is
    // that of the call that failed. Both paths are set together, and only when both folders exist.
    if (!Common::Helpers::mkdir(firmwares) || !Common::Helpers::mkdir(accepted)) {
        log(Log::Error, "Could not create firmware sub-directories: %s", std::strerror(errno));
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    firmwaresDirectory = firmwares;
    acceptedDirectory = accepted;
    return true;
}

void FirmwareFolders::noteAtStart()
{
    // If the folders could not be made, no image is noted and ready stays false, so imagesAtStart
    // answers false.
    const bool made = make();
    std::map<std::string, Seen> found;
    if (made) {
        for (const auto& file : Utils::listFiles(firmwares(), FirmwarePattern)) {
            // A file whose size or write time cannot be read is not noted, so wasThereAtStart is
            // false for it later.
            if (const auto image = seen(file)) {
                found.emplace(file, *image);
            }
        }
    }
    // Ready and the list are replaced together under one lock, so a reader never sees ready paired
    // with an older list.
    std::lock_guard<std::mutex> lock(mutex);
    ready = made;
    atStart = std::move(found);
}

bool FirmwareFolders::imagesAtStart() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return ready && !atStart.empty();
}

std::optional<FirmwareFolders::Seen> FirmwareFolders::seen(const std::string& path)
{
    std::error_code ec;
    Seen file;
    // The error_code overloads do not throw. Both the size and the write time must be readable,
    // and either failure gives nullopt.
    file.size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    file.written = std::filesystem::last_write_time(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return file;
}

bool FirmwareFolders::wasThereAtStart(const std::string& path) const
{
    // The file is read before the lock is taken. A path counts as the start's only if it was noted
    // then and its size and write time are unchanged; a file rewritten to the same size but with a
    // later write time is treated as new.
    const auto now = seen(path);
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = atStart.find(path);
    return now && it != atStart.end() && it->second == *now;
}

std::optional<ValueObjects::Firmware> FirmwareFolders::newestAtStart() const
{
    const std::string directory = firmwares();
    log(Log::Info, "Searching for firmware files (*.bin) in: %s", directory.c_str());
    std::optional<ValueObjects::Firmware> chosen;
    // The folder is listed again instead of walking atStart, so a noted image that has since been
    // removed is never chosen.
    for (const auto& file : Utils::listFiles(directory, FirmwarePattern)) {
        log(Log::Info, " - Checking %s: ...", file.c_str());
        if (!wasThereAtStart(file)) {
            log(Log::Info, " - Checking %s: Put there after the start; left for board/firmwareUpgrade", file.c_str());
            continue;
        }
        std::vector<uint8_t> bytes;
        if (Common::Helpers::fileToVec(file, bytes) != Common::Success) {
            log(Log::Info, " - Checking %s: Could not load file to vector", file.c_str());
            continue;
        }
        std::optional<ValueObjects::FirmwareHeader> header;
        try {
            // The header constructor may throw on bad bytes; this is caught for each file, so one
            // bad image does not end the search.
            header.emplace(bytes);
        } catch (const std::exception& e) {
            log(Log::Info, " - Checking %s: Could not parse firmware header: %s", file.c_str(), e.what());
            continue;
        }
        // Only a strictly higher version replaces the choice. With versions 3, 5 and 5 in listing
        // order, the first 5 is kept.
        if (chosen && header->getVersion() <= chosen->getHeader().getVersion()) {
            log(Log::Info, " - Checking %s: Lower version than previously selected", file.c_str());
            continue;
        }
        chosen.emplace(*header, std::move(bytes), file);
        log(Log::Info, " - Selecting firmware for installation");
    }
    return chosen;
}
