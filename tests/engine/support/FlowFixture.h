#pragma once

// What the tests of the feed, output, emptying and alignment flows share: a
// small coin layout, the file register (recording where the flag was
// raised) booked with a known stock, the emulated board holding the same
// stock, an ordered list of the flows' signals as texts, and helpers that
// wait for the board and describe its transactions.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineFixture.h"
#include "support/FlowEvents.h"
#include "support/FlowLayout.h"
#include "support/MapText.h"
#include "support/RecordingRegister.h"

namespace EngineTest {

// One position with its count.
inline PositionMap at(uint8_t position, uint64_t count)
{
    PositionMap map;
    map[position] = count;
    return map;
}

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
    void expectIdle();
    // Runs status passes until the coins left behind in the escrow have
    // been moved out of it by the board's escrow move (nothing open, the
    // flow lock free).
    bool escrowEmptiedByPasses(int timeoutMs = 30000);

    // A transaction is open on the board: begun and neither stopped nor
    // cancelled.
    bool boardHasOpenTransaction();
    // Neither the register nor the board holds an open transaction.
    void expectNothingOpen();
    // A whole sale, one coin into carousel 0 and accepted, goes through and
    // leaves nothing open.
    void saleCompletes();
    // A sale holding one coin on `channel`, taken to `type` at position 0,
    // paused, its input flow over.
    void pausedSale(uint8_t channel, uint8_t type);

    // The board's transactions since the test began, each as its actions
    // in order: I (input with a coin), I- (cancelled input), C<pos>,
    // H<pos>, E<direction>, with "!" for an action that failed.
    std::vector<std::string> boardTransactions();

    // HEAD equals the board's head; the tamper log holds a line for
    // exactly the locations named (and the register is tampered iff any).
    void expectHeadOk(const std::vector<uint64_t>& tamperLines = {});

    // "carousels {..} hoppers {0:n} V {..} P {..} coinbox {..} lost {..}"
    std::string registerText();

    // Begins the engine's stop on a thread of its own and returns once it
    // has begun; from a board hook, the board answers nothing meanwhile.
    // Once only: a later call does nothing.
    void beginStop();
    // Returns once the stop begun has ended.
    void awaitStop();

    const FlowLayoutOptions layoutOptions;
    RecordingFileRegister* recording = nullptr;
    std::unique_ptr<FlowEvents> events;
    // Board transactions that existed before the test's steps.
    uint64_t firstTransactionId = 0;

private:
    std::atomic<bool> stopAsked {false};
    std::atomic<bool> stopperStarted {false};
    std::thread stopper;
};

// Every row runs with the board's indications on and off.
class FlowRow : public FlowFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override;
};

std::string indicationsName(const ::testing::TestParamInfo<bool>& info);

}  // namespace EngineTest
