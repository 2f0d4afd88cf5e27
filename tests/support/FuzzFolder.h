#pragma once

// A fresh folder for the files of a fuzz target, on tmpfs when the machine
// has one: registers and configuration files are synced at every write.

#include <cstdlib>
#include <string>

inline std::string makeFuzzFolder()
{
    char pattern[] = "/dev/shm/coffrex-fuzz-XXXXXX";
    char fallback[] = "/tmp/coffrex-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    made = made ? made : mkdtemp(fallback);
    if (made == nullptr) {
        std::abort();
    }
    return made;
}
