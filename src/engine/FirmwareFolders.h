// The folders beside the executable that the engine keeps: "files" for the
// board's file transfers, "firmwares" for images to install and its
// "accepted" for those installed, and the images that lay in "firmwares"
// when the process started: only these are the start's to install, one put
// there later is a request's.

#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/Firmware.h"
#include "common/Logger.h"

class FirmwareFolders : public Common::Logger
{
public:
    FirmwareFolders();

    // Where the folders are made; empty (the default): the executable's
    // own directory.
    void setBase(const std::string& directory);
    // Start's first firmware step, before anything else of the start: the
    // folders made, and the images that lie in "firmwares" now noted.
    void noteAtStart();
    // Whether the start found its folders and images in "firmwares".
    bool imagesAtStart() const;
    // The newest image the start noted that still lies in "firmwares" as it
    // found it.
    std::optional<ValueObjects::Firmware> newestAtStart() const;

    // Each folder's path once made; empty until then.
    std::string files() const;
    std::string firmwares() const;
    std::string accepted() const;

private:
    // An image as the start found it: its size and the time of its last
    // write, so that one rewritten since is not the start's either.
    struct Seen {
        uintmax_t size = 0;
        std::filesystem::file_time_type written {};
        bool operator==(const Seen& other) const { return size == other.size && written == other.written; }
    };
    static std::optional<Seen> seen(const std::string& path);
    bool make();
    bool wasThereAtStart(const std::string& path) const;

    // Guards every member: start sets them while requests read them.
    mutable std::mutex mutex;
    std::string base;
    std::string filesDirectory;
    std::string firmwaresDirectory;
    std::string acceptedDirectory;
    bool ready = false;
    std::map<std::string, Seen> atStart;
};
