// Something foreign at a name the register or the chain writes through (a
// link to a file elsewhere, a hard link, a FIFO, a folder that holds a file),
// against the real coffrex, its own broker and the emulated board: a
// pay-out is answered (done, or refused with 228) in its usual time, the
// file elsewhere keeps its bytes, the register's files and HEAD stay regular
// files of their own, and SIGTERM ends the process in time.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/RpcFixture.h"

using namespace ServiceTest;

namespace {

// The stop's bound, with room for a loaded machine.
constexpr int StopBoundMs = 8000 + 3000;
constexpr int FlowEndMs = 30000;

enum class Kind { SymbolicLink, HardLink, Fifo, Folder };

struct Cell {
    // Relative to the service's folder.
    const char* name;
    Kind kind;
};

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::SymbolicLink: return "SymbolicLink";
    case Kind::HardLink: return "HardLink";
    case Kind::Fifo: return "Fifo";
    case Kind::Folder: return "Folder";
    }
    return "?";
}

std::string cellName(const Cell& cell)
{
    std::string name = cell.name;
    for (char& c : name) {
        if (c == '/' || c == '.') {
            c = '_';
        }
    }
    return name + "_" + kindName(cell.kind);
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cellName(cell); }

class ForeignFiles : public RpcTest, public ::testing::WithParamInterface<Cell>
{
protected:
    // Whether what stands at the path is a regular file with no other name.
    static bool ownRegularFile(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    }

    void plant(Kind kind, const std::string& path, const std::string& elsewhere)
    {
        switch (kind) {
        case Kind::SymbolicLink:
            std::filesystem::create_symlink(elsewhere, path);
            break;
        case Kind::HardLink:
            std::filesystem::create_hard_link(elsewhere, path);
            break;
        case Kind::Fifo:
            // No reader: a writer that opened it would wait for one.
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            break;
        case Kind::Folder:
            std::filesystem::create_directories(path + "/inside");
            break;
        }
    }
};

TEST_P(ForeignFiles, NeverWrittenThroughNorWaitedOn)
{
    const Cell cell = GetParam();
    ASSERT_NE(request("register/set", R"({"carousel":{"0":10}})", "setup").find("\"completed\":true"),
              std::string::npos);
    fixture.board.setCarouselStock(0, 10);

    const std::string outside = fixture.path("outside");
    std::filesystem::create_directories(outside);
    const std::string elsewhere = outside + "/elsewhere.json";
    const std::string kept = R"({"0":77})";
    fixture.writeFile("outside/elsewhere.json", kept);
    const std::string foreign = fixture.path(cell.name);
    std::filesystem::remove_all(foreign);
    plant(cell.kind, foreign, elsewhere);
    ASSERT_FALSE(HasFatalFailure());

    // Answered in its usual time: done, or refused for the disk.
    const std::string answer = request("transaction/output", R"({"carousel":{"0":2}})", "out");
    ASSERT_FALSE(answer.empty()) << "no answer to the pay-out";
    if (answer == ok()) {
        EXPECT_FALSE(next("transaction/output/finished/out", FlowEndMs).empty()) << "the pay-out did not end";
    } else {
        EXPECT_NE(answer.find("\"code\":228"), std::string::npos) << answer;
    }
    // The thread that answers requests is free.
    EXPECT_NE(request("status/get", "", "status").find("\"completed\":true"), std::string::npos);

    EXPECT_EQ(fixture.readFile("outside/elsewhere.json"), kept);
    EXPECT_TRUE(std::filesystem::exists(outside + "/elsewhere.json"));
    for (const char* file : {"carousel.json", "physicalEscrow.json", "virtualEscrow.json", "hopper.json",
                             "coinbox.json", "lost.json", "state.json", "transaction.json"}) {
        EXPECT_TRUE(ownRegularFile(fixture.path(std::string("registerInFile/") + file))) << file;
    }
    EXPECT_TRUE(ownRegularFile(fixture.path("HEAD")));

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(StopBoundMs), 0) << "the stop did not end in time";
    const std::string output = process->output();
    process.reset();
    if (HasFailure()) {
        std::cerr << "pay-out answered " << answer << "\n" << output;
    }
    // What could not be taken away is named in the log.
    if (cell.kind == Kind::Folder && answer != ok()) {
        EXPECT_NE(output.find(cell.name), std::string::npos);
    }
    std::filesystem::remove_all(foreign);
}

std::vector<Cell> cells()
{
    std::vector<Cell> out;
    for (const char* name : {"registerInFile/writable.temp", "registerInFile/intent.json.temp",
                             "registerInFile/carousel.json.temp",
                             "registerInFile/physicalEscrow.json.temp", "registerInFile/transaction.json.temp",
                             "registerInFile/commit.json.temp", "HEAD.temp"}) {
        for (const Kind kind : {Kind::SymbolicLink, Kind::HardLink, Kind::Fifo, Kind::Folder}) {
            out.push_back({name, kind});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Names, ForeignFiles, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return cellName(info.param); });

} // namespace
