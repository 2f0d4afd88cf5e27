#pragma once

// A service copy's register disk that refuses writes, through the module
// tests/support/FullDiskPreload.cpp preloaded into it: while it refuses,
// every write that would make a file of the register's folder grow fails
// with ENOSPC (only those of one file, when one is named), as on a full disk.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/MD5.h"
#include "common/base64.h"
#include "support/ServiceProcess.h"

namespace ServiceTest {

class RefusingDisk
{
public:
    explicit RefusingDisk(ServiceFixture& fixture)
        : fixture(fixture)
    {
    }

    // For the copies launched from now on; `file` names the one file (and
    // its siblings) refused, empty for the whole folder.
    void install(const std::string& file = std::string())
    {
        fixture.environment = {"LD_PRELOAD=" COFFREX_FULL_DISK_PRELOAD,
                               "COFFREX_FULL_DISK_DIR=" + fixture.path("registerInFile") + "/",
                               "COFFREX_FULL_DISK_CONTROL=" + fixture.path(Control)};
        if (!file.empty()) {
            fixture.environment.push_back("COFFREX_FULL_DISK_FILE=" + file);
        }
    }

    void refuse(bool on)
    {
        if (on) {
            fixture.writeFile(Control, "");
        } else {
            std::remove(fixture.path(Control).c_str());
        }
    }

private:
    static constexpr const char* Control = "disk-refuses";
    ServiceFixture& fixture;
};

// The local chain's head, from the record "HEAD" holds in the copy's folder.
inline Common::MD5::Digest storedHead(const ServiceFixture& fixture)
{
    std::ifstream file(fixture.path("HEAD"));
    std::stringstream text;
    text << file.rdbuf();
    if (text.str().empty()) {
        return Common::MD5::Digest {};
    }
    return Common::MD5::calculate(unbase64(text.str()));
}

} // namespace ServiceTest
