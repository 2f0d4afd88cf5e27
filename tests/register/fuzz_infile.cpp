// The register's file loader: any bytes as each of its eight files (the
// count files, "state.json" and "transaction.json") and its commit record,
// or files a real register wrote, edited. The load either refuses with its runtime error or
// gives a register whose JSON views can be made; a register it loaded loads
// again from what it left to the same coins, ids and transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>


#include "Log.h"
#include "TempFileWriter.h"
#include "coinboard/HardwareConfiguration.h"
#include "register/InFile.h"
#include "support/FuzzFolder.h"
#include "support/TestLayout.h"
#include "support/FuzzMutator.h"

namespace {

namespace fs = std::filesystem;
using Register::InFile;

const char* const Files[] = {InFile::VirtualEscrowFile, InFile::PhysicalEscrowFile, InFile::CarouselFile,
                             InFile::HopperFile,        InFile::CoinboxFile,        InFile::LostFile,
                             InFile::StateFile,         InFile::TransactionFile,    InFile::CommitFile};
constexpr std::size_t FileCount = sizeof(Files) / sizeof(Files[0]);

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Setup
{
    Setup()
    {
        Log::open("coffrex-fuzz", false, false);
        Log::setLevel(Log::Error);
        base = makeFuzzFolder();
        std::ofstream(base / "coin_config.xml") << TestLayout::Xml;
        layout = std::make_unique<CoinBoard::HardwareConfiguration>((base / "coin_config.xml").string());
        if (layout->getErrorCode() != Common::Success) {
            std::abort();
        }
        // The seeds: the files of a register that holds coins everywhere,
        // a carousel id, a learned hopper channel and a transaction with
        // actions, as the register writes them.
        const fs::path seedDir = base / "seed";
        // The commit record is emptied once its operation is through: the
        // seed is the last record as it stood before its renames.
        std::string record;
        TempFileWriter::setStepHook([&record](TempFileWriter::Step step, const std::string& path) {
            const std::string name = fs::path(path).filename().string();
            if (step == TempFileWriter::Step::Rename && name != InFile::CommitFile) {
                const std::string text = readFile(fs::path(path).parent_path() / InFile::CommitFile);
                if (!text.empty() && text[0] != '\n') {
                    record = text;
                }
            }
            return true;
        });
        {
            InFile seed(seedDir.string(), *layout);
            PositionMap carousels;
            carousels[0] = 3;
            carousels[2] = 1;
            PositionMap hoppers;
            hoppers[1] = 5;
            PositionMap virtualEscrow;
            virtualEscrow[2] = 1;
            StorageMap physicalEscrow;
            physicalEscrow[20] = 2;
            StorageMap coinbox;
            coinbox[10] = 4;
            StorageMap lost;
            lost[50] = 1;
            InFile::Action input;
            input.payload = {1, 2, 0};
            input.args = {7};
            InFile::Action drop;
            drop.type = CoinBoard::Transaction::Action::Type::Carousel;
            drop.args = {0};
            seed.configure(carousels, hoppers, virtualEscrow, physicalEscrow, coinbox, lost, 77,
                           InFile::State(0x06), {input, drop});
            seed.configureHopper(1, 20, 5);
            InFile::Id id {};
            id[0] = 0xAB;
            seed.configureCarouselId(2, id);
        }
        TempFileWriter::setStepHook(nullptr);
        for (const char* name : Files) {
            seeds.push_back(name == InFile::CommitFile ? record : readFile(seedDir / name));
        }
        work = base / "register";
    }

    fs::path base;
    fs::path work;
    std::unique_ptr<CoinBoard::HardwareConfiguration> layout;
    std::vector<std::string> seeds;
};

Setup& setup()
{
    static Setup* instance = new Setup();  // lives until the process ends
    return *instance;
}

// The register as its views show it.
std::string views(const InFile& coinRegister)
{
    return coinRegister.toJson().dump() + coinRegister.transactionToJson().dump() + coinRegister.stateToJson().dump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    Setup& s = setup();
    std::error_code ec;
    fs::remove_all(s.work, ec);
    fs::create_directories(s.work);

    // First byte: which register files exist (a missing one is not
    // written), the second's top bit whether the commit record does; the
    // second's low bit: the bytes as they are, or the seed files with one of
    // them edited.
    const uint8_t present = data[0];
    std::vector<std::string> contents = s.seeds;
    if (data[1] & 1) {
        // NUL never occurs in a JSON text: it separates the files.
        std::size_t file = 0;
        contents.assign(FileCount, std::string());
        for (std::size_t i = 2; i < size && file < FileCount; ++i) {
            if (data[i] == 0) {
                ++file;
            } else {
                contents[file].push_back(static_cast<char>(data[i]));
            }
        }
    } else {
        const std::size_t file = (data[1] >> 1) % FileCount;
        contents[file] = FuzzMutator::mutate({s.seeds[file]}, data + 1, size - 1);
    }
    for (std::size_t i = 0; i < FileCount; ++i) {
        const bool exists = i < 8 ? (present & (1u << i)) != 0 : (data[1] & 0x80) != 0;
        if (exists) {
            std::ofstream(s.work / Files[i], std::ios::binary) << contents[i];
        }
    }

    std::string first;
    try {
        InFile loaded(s.work.string(), *s.layout);
        first = views(loaded);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // What a load left behind loads again to the same register.
    try {
        InFile again(s.work.string(), *s.layout);
        if (views(again) != first) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
        std::abort();
    }
    return 0;
}
