#pragma once

// A fresh folder for the files of a fuzz target, on tmpfs when the machine
// has one (registers and configuration files are synced at every write),
// removed when the process exits.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::string>& fuzzFolders()
{
    static std::vector<std::string> folders;
    return folders;
}

inline std::string makeFuzzFolder()
{
    char pattern[] = "/dev/shm/coffrex-fuzz-XXXXXX";
    char fallback[] = "/tmp/coffrex-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    made = made ? made : mkdtemp(fallback);
    if (made == nullptr) {
        std::abort();
    }
    if (fuzzFolders().empty()) {
        std::atexit([] {
            for (const std::string& folder : fuzzFolders()) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
        });
    }
    fuzzFolders().push_back(made);
    return made;
}
