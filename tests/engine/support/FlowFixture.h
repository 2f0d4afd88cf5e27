#pragma once

// What the tests of the feed, output, emptying and alignment flows share: a
// small coin layout, the file register (recording where the flag was
// raised) booked with a known stock, the emulated board holding the same
// stock, an ordered list of the flows' signals as texts, and helpers that
// wait for the board and describe its transactions.

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "register/InFile.h"
#include "support/EngineFixture.h"

namespace EngineTest {

// Channels 1 -> 100, 2 -> 200, 3 -> 50; carousels 0 (channel 1) and 1
// (channel 2), capacity 20; hopper 0 (20); coin box 500; escrow 10; no
// optical sensor. `carousels` and `extraDevices` (XML inside <devices>)
// change the layout for the rows that need another one.
struct FlowLayoutOptions {
    uint64_t coinLimit = 5;
    std::vector<int> carousels {0, 1};
    std::string extraDevices;
};
std::string flowLayout(const FlowLayoutOptions& options = FlowLayoutOptions());

// Maps as "{k:v,...}", counts of 0 left out (a missing entry counts as 0).
template <typename Map>
std::string text(const Map& map)
{
    std::ostringstream out;
    out << '{';
    bool first = true;
    for (const auto& entry : map) {
        if (entry.second == 0) {
            continue;
        }
        out << (first ? "" : ",") << static_cast<uint64_t>(entry.first) << ':' << entry.second;
        first = false;
    }
    out << '}';
    return out.str();
}

// The file register, recording the location of every tamper raise (also
// those that find the flag raised already and leave no line in the log).
class RecordingFileRegister : public Register::InFile {
public:
    using InFile::InFile;

    void setTampered(uint64_t location, Common::TamperedReason reason) override;
    std::vector<uint64_t> raises() const;
    void forget();

private:
    mutable std::mutex mutex;
    std::vector<uint64_t> raised;
};

// The flows' signals and the tamper signal as one ordered list of texts.
class FlowEvents {
public:
    explicit FlowEvents(Engine& engine);
    ~FlowEvents();
    FlowEvents(const FlowEvents&) = delete;
    FlowEvents& operator=(const FlowEvents&) = delete;

    std::vector<std::string> list() const;
    size_t count(const std::string& prefix) const;
    bool waitCount(const std::string& prefix, size_t n, int timeoutMs = 20000) const;
    void clear();

private:
    void add(const std::string& event);

    Engine& engine;
    std::vector<int> ids;
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::vector<std::string> events;
};

class FlowFixture : public EngineFixture {
protected:
    explicit FlowFixture(const FlowLayoutOptions& options = FlowLayoutOptions());

    std::unique_ptr<Register::Interface> makeRegister() override;
    void SetUp() override;
    void TearDown() override;

    // Starts the engine built by SetUp.
    void startOnRegister();
    // Builds the register from its files and the engine anew, and starts.
    void reloadEngine();

    // Register: the carousels given (default: 8 coins in carousel 0, 4 in
    // every other), virtual escrow empty, hopper 0 on channel 3 with
    // `hopper0` coins, the coin box given, last transaction finished,
    // untampered; the board's stocks the same.
    void bookRegister(const PositionMap& carousels, uint64_t hopper0 = 6, const StorageMap& coinbox = StorageMap());
    void bookRegister();

    Engine& e() { return *engine; }

    // The last action on the board and in the register is an input waiting
    // for a coin.
    bool waitPendingInput();
    // A coin on the pending input; returns once the engine announced it.
    void coin(uint8_t channel, uint8_t type, uint8_t position);
    // Runs poller passes until the engine's cache shows the carousel's
    // status byte.
    bool waitCarouselStatus(uint8_t position, uint8_t status);
    bool waitFlowIdle();
    void expectIdle();

    // Transaction commands (category 0x20) the board executed.
    std::vector<BoardEmu::Request> txCommands() const;
    // The board's transactions since the test began, each as its actions
    // in order: I (input with a coin), I- (cancelled input), C<pos>,
    // H<pos>, E<direction>, with "!" for an action that failed.
    std::vector<std::string> boardTransactions();

    Common::MD5::Digest boardHead();
    Common::MD5::Digest storedHead();
    // HEAD equals the board's head; the tamper log holds a line for
    // exactly the locations named (and the register is tampered iff any).
    void expectHeadOk(const std::vector<uint64_t>& tamperLines = {});

    // "carousels {..} hoppers {0:n} V {..} P {..} coinbox {..} lost {..}"
    std::string registerText();

    const FlowLayoutOptions layoutOptions;
    RecordingFileRegister* recording = nullptr;
    std::unique_ptr<FlowEvents> events;
    // Board transactions that existed before the test's steps.
    uint64_t firstTransactionId = 0;
};

// Every row runs with the board's indications on and off.
class FlowRow : public FlowFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override;
};

std::string indicationsName(const ::testing::TestParamInfo<bool>& info);

}  // namespace EngineTest
