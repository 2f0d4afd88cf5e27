/*
 * Prepares each flow test: an engine built from flowLayout over a register that records, started
 * with the flow answer wait and a FlowEvents listening, then register and emulated board booked
 * with the same stock. SetUp runs the base setup, startOnRegister and bookRegister in that order,
 * stopping at the first fatal failure. Booking clears the recorded events and the emulator's
 * received messages and notes the board's next transaction id, so later checks see only the test's
 * own steps. The stop helpers run the engine's stop on a thread of its own so a test can act while
 * it is under way.
 */
#include "support/FlowFixture.h"

#include <algorithm>

namespace EngineTest {

FlowFixture::FlowFixture(const FlowLayoutOptions& options)
    : EngineFixture(flowLayout(options))
    , layoutOptions(options)
{
}

std::unique_ptr<Register::Interface> FlowFixture::makeRegister()
{
    auto made = std::make_unique<RecordingFileRegister>(registerDirectory(), *layout);
    // A raw pointer into the register handed over to the base fixture; it stays valid only while
    // that register lives.
    recording = made.get();
    return made;
}

void FlowFixture::SetUp()
{
    EngineFixture::SetUp();
    // A failed assertion in the base setup only returns from it, so each step checks before going
    // on with a half-built engine.
    if (HasFatalFailure()) {
        return;
    }
    startOnRegister();
    if (HasFatalFailure()) {
        return;
    }
    bookRegister();
}

void FlowFixture::TearDown()
{
    // The stop thread is joined here if a test began a stop and never awaited it.
    if (stopperStarted && stopper.joinable()) {
        stopper.join();
    }
    // The events go before the base teardown, since their disconnect closures refer to the
    // engine's signals.
    events.reset();
    EngineFixture::TearDown();
}

void FlowFixture::beginStop()
{
    // exchange makes every call after the first return at once.
    if (stopAsked.exchange(true)) {
        return;
    }
    stopper = std::thread([this] { e().stop(); });
    // Set only after the thread object is assigned, so awaitStop never joins an empty thread.
    stopperStarted = true;
    EXPECT_TRUE(waitUntil([this] { return EngineTestAccess::stopping(e()); }));
}

void FlowFixture::awaitStop()
{
    // Waits for beginStop to have run; without it this fails when waitUntil times out.
    ASSERT_TRUE(waitUntil([this] { return stopperStarted.load(); }));
    if (stopper.joinable()) {
        stopper.join();
    }
}

void FlowFixture::startOnRegister()
{
    // Set before start so that start's own exchanges with the board already use it.
    EngineTestAccess::driver(e()).setAnswerWait(FlowAnswerWait);
    startEngine();
    if (HasFatalFailure()) {
        return;
    }
    // Made after start, so signals raised during start are not recorded.
    events = std::make_unique<FlowEvents>(e());
}

void FlowFixture::reloadEngine()
{
    // Dropped before the engine it listens to is destroyed.
    events.reset();
    destroyEngine();
    makeEngine();
    startOnRegister();
}

void FlowFixture::bookRegister()
{
    PositionMap carousels;
    for (const int position : layoutOptions.carousels) {
        // With carousels {0,1} this books {0:8,1:4}.
        carousels[static_cast<uint8_t>(position)] = position == 0 ? 8 : 4;
    }
    bookRegister(carousels);
}

void FlowFixture::bookRegister(const PositionMap& carousels, uint64_t hopper0, const StorageMap& coinbox)
{
    ASSERT_EQ(coinRegister->configureHopper(0, 50, hopper0), Common::Success);
    // The register keeps what a configuration leaves out: every count is
    // given, zeros included.
    PositionMap carouselCounts;
    PositionMap virtualEscrow;
    for (const auto& c : layout->getCarousels()) {
        const auto given = carousels.find(c.first);
        // A layout carousel missing from the given map gets 0; a given position not in the layout
        // is not booked here but is still stocked on the board below.
        carouselCounts[c.first] = given == carousels.end() ? 0 : given->second;
        virtualEscrow[c.first] = 0;
    }
    PositionMap hoppers;
    hoppers[0] = hopper0;
    StorageMap empty;
    StorageMap coinboxCounts;
    // Every channel entry of the layout gets a zero in the empty map and its given count, or zero,
    // in the coin box map.
    for (const auto& channel : layout->getChannelValues()) {
        empty[channel.second] = 0;
        const auto given = coinbox.find(channel.second);
        coinboxCounts[channel.second] = given == coinbox.end() ? 0 : given->second;
    }
    ASSERT_EQ(coinRegister->configure(carouselCounts, hoppers, virtualEscrow, empty, coinboxCounts, empty, 77,
                                      CoinBoard::Transaction::State(0x06), {}),
              Common::Success);
    ASSERT_FALSE(coinRegister->isTampered());
    for (const auto& c : carousels) {
        // The board's stocks are set to the same counts the register was booked with.
        board.setCarouselStock(c.first, static_cast<uint32_t>(c.second));
    }
    board.setHopperStock(0, static_cast<uint32_t>(hopper0));
    // Done after configuring, so the recording, the emulator's received messages and the id
    // cut-off cover only what the test does next.
    recording->forget();
    emulator.clearReceived();
    firstTransactionId = board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; });
    // Null when the engine did not start, since startOnRegister returns before making the events.
    if (events) {
        events->clear();
    }
}

bool FlowFixture::waitPendingInput()
{
    return waitUntil(
        [this] {
            // Board side: the current transaction is open and its last action is an input still
            // waiting.
            const bool onBoard = board.withState([](BoardEmu::BoardState& s) {
                const BoardEmu::BoardTransaction* t = s.current();
                if (t == nullptr || t->finished() || t->actions.empty()) {
                    return false;
                }
                const auto& last = t->actions.back();
                return last.type == BoardEmu::Board::ActionInput && last.pending();
            });
            // Both sides must agree before a coin is dropped in, otherwise it could land before
            // the register counts the input.
            return onBoard && coinRegister->hasActions() && coinRegister->isLastActionInput()
                   && !coinRegister->isLastActionDone();
        },
        15000);
}

void FlowFixture::coin(uint8_t channel, uint8_t type, uint8_t position)
{
    // The count is taken first because waitCount waits for a total, not for a new event.
    const size_t before = events->count("coinInserted");
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(board.insertCoin(channel, type, position));
    ASSERT_TRUE(events->waitCount("coinInserted", before + 1));
}

bool FlowFixture::waitCarouselStatus(uint8_t position, uint8_t status)
{
    // Up to 40 passes with no pause between them; each pass refreshes the cache before it is read.
    for (int i = 0; i < 40; ++i) {
        e().maintenanceCacher();
        uint8_t cached = 0;
        if (e().managementPeripheralStatus(Type::carousel, position, cached) == Common::Success && cached == status) {
            return true;
        }
    }
    return false;
}

bool FlowFixture::escrowEmptiedByPasses(int timeoutMs)
{
    return waitUntil(
        [this] {
            e().maintenanceCacher();
            // All four must hold in one check: physical escrow empty, no active transaction, flow
            // lock free without waiting, and no worker thread running.
            return coinRegister->getPhysicalEscrow().total() == 0 && !coinRegister->hasActiveTransaction()
                   && waitFlowIdle(0) && EngineTestAccess::workersIdle(e());
        },
        timeoutMs);
}

void FlowFixture::expectIdle()
{
    EXPECT_TRUE(waitUntil([this] { return !coinRegister->hasActiveTransaction(); }, 15000));
    EXPECT_TRUE(waitFlowIdle());
}

bool FlowFixture::boardHasOpenTransaction()
{
    return board.withState([](BoardEmu::BoardState& s) {
        for (const auto& t : s.transactions) {
            if (!t.second.finished()) {
                return true;
            }
        }
        return false;
    });
}

void FlowFixture::expectNothingOpen()
{
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_FALSE(boardHasOpenTransaction());
}

void FlowFixture::pausedSale(uint8_t channel, uint8_t type)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(channel, type, 0);
    PositionMap v;
    StorageMap p;
    ASSERT_EQ(e().transactionInputPause(v, p), Common::Success);
    ASSERT_TRUE(waitFlowIdle());
}

void FlowFixture::saleCompletes()
{
    events->clear();
    pausedSale(1, 2);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    EXPECT_EQ(events->list().back(), "AcceptFinished(0,{0:1},{},{})");
    ASSERT_TRUE(waitFlowIdle());
    expectNothingOpen();
}

std::vector<std::string> FlowFixture::boardTransactions()
{
    return board.withState([this](BoardEmu::BoardState& s) {
        std::vector<std::string> out;
        for (const auto& entry : s.transactions) {
            // Transactions older than the booking are skipped, so the list holds only those the
            // test opened.
            if (entry.first < firstTransactionId) {
                continue;
            }
            std::string described;
            for (const auto& a : entry.second.actions) {
                if (!described.empty()) {
                    described += ' ';
                }
                switch (a.type) {
                case BoardEmu::Board::ActionInput:
                    // An input with no payload that did not fail reads "I-"; a failed one reads
                    // "I!".
                    described += a.payload.empty() && !a.failed() ? "I-" : "I";
                    break;
                case BoardEmu::Board::ActionCarousel:
                    // 99 marks an action that carries no argument.
                    described += "C" + std::to_string(a.args.empty() ? 99u : a.args[0]);
                    break;
                case BoardEmu::Board::ActionHopper:
                    described += "H" + std::to_string(a.args.empty() ? 99u : a.args[0]);
                    break;
                case BoardEmu::Board::ActionEscrow:
                    described += "E" + std::to_string(a.args.empty() ? 99u : a.args[0]);
                    break;
                default:
                    described += "?";
                }
                if (a.failed()) {
                    described += '!';
                }
            }
            out.push_back(described);
        }
        return out;
    });
}

void FlowFixture::expectHeadOk(const std::vector<uint64_t>& tamperLines)
{
    EXPECT_EQ(storedHead(), boardHead());
    const std::string log = tamperLog();
    // Lines are counted by newlines, so each entry must end with one.
    size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_EQ(lines, tamperLines.size()) << log;
    for (const uint64_t location : tamperLines) {
        // The trailing space keeps location 12 from matching an entry for 120.
        EXPECT_NE(log.find("engine_line=" + std::to_string(location) + " "), std::string::npos) << log;
    }
    EXPECT_EQ(coinRegister->isTampered(), !tamperLines.empty());
}

std::string FlowFixture::registerText()
{
    const auto json = coinRegister->toJson();
    StorageMap coinbox;
    StorageMap lost;
    // The coin box and lost counts are read back from the register's JSON form.
    coinbox.fromJson(json.at("coinbox"));
    lost.fromJson(json.at("lost"));
    return "carousels " + text(coinRegister->getCarousels()) + " hoppers {0:"
           + std::to_string(coinRegister->getHopperCount(0)) + "} V " + text(coinRegister->getVirtualEscrow()) + " P "
           + text(coinRegister->getPhysicalEscrow()) + " coinbox " + text(coinbox) + " lost " + text(lost);
}

void FlowRow::SetUp()
{
    FlowFixture::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    // Indications are set after booking, so the booking itself runs with the board's default.
    board.setIndications(GetParam());
}

std::string indicationsName(const ::testing::TestParamInfo<bool>& info)
{
    // Becomes the suffix of each parameterised test's name.
    return info.param ? "IndicationsOn" : "IndicationsOff";
}

}  // namespace EngineTest
