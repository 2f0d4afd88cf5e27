#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Log.h"
#include "TempFileWriter.h"
#include "coinboard/HardwareConfiguration.h"
#include "register/InFile.h"

namespace InFileTest {

using Register::InFile;
using Position = Register::Interface::Position;
using Type = Register::Interface::Type;
using Id = Register::Interface::Id;
using Action = Register::Interface::Action;
using State = Register::Interface::State;
using Step = TempFileWriter::Step;

// Channels 1, 3 and 5 are worth 200, channel 2 is worth 50; carousel 0 holds
// channel 3 and carousel 1 channel 2, 50 coins each; hoppers 0 to 2 of 100;
// coin box 500, escrow 50.
inline CoinBoard::HardwareConfiguration registerLayout()
{
    CoinBoard::HardwareConfiguration layout(COFFREX_TEST_DATA "/register_layout.xml");
    EXPECT_EQ(layout.getErrorCode(), Common::ErrorCode::Success);
    return layout;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Every file of a directory with its bytes (directories as "<dir>").
inline std::map<std::string, std::string> directoryBytes(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        files[name] = entry.is_directory() ? "<dir>" : readFile(entry.path().string());
    }
    return files;
}

// What a loaded register holds, the tamper flag apart.
inline std::string snapshot(const InFile& reg)
{
    nlohmann::json transaction = reg.transactionToJson();
    transaction.erase("tampered");
    return reg.toJson().dump() + "|" + transaction.dump() + "|" + reg.stateToJson().dump() + "|"
        + reg.getVirtualEscrow().toJson().dump() + "|" + reg.getCarouselCount().toJson().dump() + "|"
        + reg.getLost().toJson().dump() + "|" + reg.getPhysicalEscrow().toJson().dump();
}

// A fresh register directory per test, the log echoed to standard error.
class InFileFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("InFile_test", true, false);
        Log::setLevel(Log::Debug);
        // On the build disk rather than a memory file system, as in service.
        std::filesystem::create_directories(COFFREX_BINARY_DIR "/infile");
        std::string pattern = COFFREX_BINARY_DIR "/infile/test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        dir = root + "/registerInFile";
    }
    void TearDown() override
    {
        TempFileWriter::setStepHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::unique_ptr<InFile> open() { return std::make_unique<InFile>(dir, registerLayout()); }

    // Opens the register with the log captured into out.
    std::unique_ptr<InFile> open(std::string& out)
    {
        testing::internal::CaptureStderr();
        std::unique_ptr<InFile> reg;
        try {
            reg = open();
        } catch (...) {
            out = testing::internal::GetCapturedStderr();
            throw;
        }
        out = testing::internal::GetCapturedStderr();
        return reg;
    }

    template <typename F>
    static std::string captured(F&& f)
    {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    std::string root;
    std::string dir;
};

} // namespace InFileTest
