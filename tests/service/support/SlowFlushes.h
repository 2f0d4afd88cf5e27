#pragma once

// A service copy's disk whose flushes (or other calls: call()) take their
// time, through the module tests/support/SlowDiskPreload.cpp preloaded into
// it: while the control file exists, the next flush of a picked file in the
// folder is slow, and the control file goes as that flush begins; with
// everyOne() every picked flush is slow and the control file stays until the
// test removes it; armOnce() makes one call of a file take a time of its own
// beside them.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/ServiceProcess.h"

namespace ServiceTest {

class SlowFlushes
{
public:
    // folder: below the fixture's folder, with its trailing '/' ("" for the
    // folder itself, where HEAD and coffrex.json are).
    explicit SlowFlushes(const ServiceFixture& fixture, std::string folder = "registerInFile/",
                         std::string controlName = "disk-slow")
        : fixture(fixture)
        , folder(std::move(folder))
        , controlName(std::move(controlName))
    {
    }

    // The files whose names begin with `file`.
    SlowFlushes& of(std::string file)
    {
        picked = std::move(file);
        return *this;
    }
    SlowFlushes& everyOne()
    {
        every = true;
        return *this;
    }
    // Each slow flush adds an octet to a file as it begins: count() reads it.
    SlowFlushes& counted()
    {
        counting = true;
        return *this;
    }
    // Each slow call lasts until release() (its delay at the longest).
    SlowFlushes& held()
    {
        holding = true;
        return *this;
    }
    // The kind of call slowed in place of the flush: "write", "rename",
    // "open", "close", "unlink" or "mkdir" (the preload's list).
    SlowFlushes& call(std::string kind)
    {
        callKind = std::move(kind);
        return *this;
    }

    // For the copies launched from now on, each slow flush taking flushMs.
    std::vector<std::string> environment(int flushMs) const
    {
        std::vector<std::string> entries = {"LD_PRELOAD=" COFFREX_SLOW_DISK_PRELOAD,
                                            "COFFREX_SLOW_DISK_DIR=" + fixture.path(folder),
                                            "COFFREX_SLOW_DISK_CONTROL=" + control(),
                                            "COFFREX_SLOW_DISK_MS=" + std::to_string(flushMs)};
        if (!picked.empty()) {
            entries.push_back("COFFREX_SLOW_DISK_FILE=" + picked);
        }
        if (every) {
            entries.push_back("COFFREX_SLOW_DISK_EVERY=1");
        }
        if (counting) {
            entries.push_back("COFFREX_SLOW_DISK_COUNT=" + fixture.path(CountFile));
        }
        if (!callKind.empty()) {
            entries.push_back("COFFREX_SLOW_DISK_CALL=" + callKind);
        }
        if (holding) {
            entries.push_back("COFFREX_SLOW_DISK_HOLD=" + fixture.path(controlName + HoldSuffix));
        }
        entries.push_back("COFFREX_SLOW_DISK_ONCE=" + fixture.path(controlName + OnceSuffix));
        return entries;
    }

    // Arms the next slow flush (every one, with everyOne()); a file named
    // here picks the files in place of of().
    void arm(const std::string& file = std::string()) const
    {
        if (holding) {
            fixture.writeFile(controlName + HoldSuffix, "");
        }
        fixture.writeFile(controlName, file);
    }
    // Ends the slow calls under way and to come (with held()).
    void release() const { ::unlink(fixture.path(controlName + HoldSuffix).c_str()); }
    // Arms one call of the file (its name as it begins) to take ms, beside
    // whatever arm() made slow; begunOnce() once it has begun.
    void armOnce(const std::string& file, int ms) const
    {
        fixture.writeFile(controlName + OnceSuffix, file + " " + std::to_string(ms));
    }
    bool begunOnce() const { return ::access(fixture.path(controlName + OnceSuffix).c_str(), F_OK) != 0; }
    std::string control() const { return fixture.path(controlName); }
    // The flush the control file armed has begun (without everyOne()).
    bool begun() const { return ::access(control().c_str(), F_OK) != 0; }
    // The slow flushes begun so far (with counted()).
    std::size_t count() const { return fixture.readFile(CountFile).size(); }

private:
    static constexpr const char* CountFile = "slow-flushes";
    static constexpr const char* OnceSuffix = "-once";
    static constexpr const char* HoldSuffix = "-held";

    const ServiceFixture& fixture;
    std::string folder;
    std::string controlName;
    std::string picked;
    bool every = false;
    bool counting = false;
    bool holding = false;
    std::string callKind;
};

} // namespace ServiceTest
