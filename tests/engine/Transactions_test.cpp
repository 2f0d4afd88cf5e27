// Board transactions against the emulated board: start, the four actions with
// their completion waits, cancel, the stop with the hash-chain step, the safe
// stop and the head checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "register/InFile.h"
#include "support/BoardBytes.h"
#include "support/EngineFixture.h"
#include "support/FlowLayout.h"
#include "support/RecordingRegister.h"

using namespace EngineTest;
using Action = CoinBoard::Transaction::Action;
using TxState = CoinBoard::Transaction::State;
using Ec = Common::ErrorCode;

namespace {

// The flow layout without channel 4 and with more room: channels 1 -> 100,
// 2 -> 200, 3 -> 50; carousels 0 (channel 1) and 1 (channel 2) of capacity
// 20; hopper 0 (100); coin box 1000; escrow capacity 10; coin limit 5.
FlowLayoutOptions transactionLayout()
{
    FlowLayoutOptions options;
    options.coins.erase(4);
    options.hopperCapacity = 100;
    options.coinboxCapacity = 1000;
    return options;
}

// ANSI escape for a red foreground. FailedDropsAndEscrow looks for it in a log line to tell a line
// logged as an error from one logged plainly.
constexpr const char* ErrorColour = "\033[31m";

// The log line that holds the text ("" when none does).
std::string lineWith(const std::string& log, const std::string& text)
{
    // Only the first occurrence of the text is used. A later line holding the same text is never
    // returned.
    const size_t at = log.find(text);
    if (at == std::string::npos) {
        return std::string();
    }
    // Searching backwards from the match finds the newline that ends the previous line. With none,
    // the match sits on the first line, which starts at 0. Example: log "a\nbXc" and text "X" give
    // at=3, begin=1, from=2 and end=npos, so the result is "bXc".
    const size_t begin = log.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    const size_t end = log.find('\n', at);
    // With no newline after the match, the rest of the log is taken.
    return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Builds the engine on the transaction layout, starts it, then books the register and sets the
// emulated board to the same stock, so each case starts with both sides agreeing.
class Transactions : public EngineFixture {
protected:
    Transactions()
        : EngineFixture(flowLayout(transactionLayout()))
    {
    }

    // Keeps a raw pointer into the register the fixture owns, so cases can read its raises, update
    // counts and lost coins. It is valid only while that register lives; FileTransactions sets it
    // to null instead.
    std::unique_ptr<Register::Interface> makeRegister() override
    {
        auto made = std::make_unique<RecordingMemoryRegister>(*layout);
        recording = made.get();
        return made;
    }

    // The flag rose first for the cause, with the cause's reason (the line
    // the register logs as it raises the flag; this register keeps no file).
    void expectRaisedFirst(TamperCause cause)
    {
        // Only the first raise is compared; later raises of other causes are allowed. The log line
        // is waited for rather than read at once, because log lines reach the tap through a pipe.
        const TamperCauseEntry& entry = tamperCause(cause);
        const std::vector<uint64_t> raised = recording->raises();
        ASSERT_FALSE(raised.empty());
        EXPECT_EQ(raised.front(), entry.location);
        EXPECT_TRUE(logs.waitFor("Activating tamper flag (via=" + std::to_string(entry.location)
                                 + ", reason=" + Common::toStr(entry.reason) + ")"));
    }

    void SetUp() override
    {
        // After a fatal failure in the base setup or in the engine start, the rest is skipped so
        // nothing runs against a half-built engine.
        EngineFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Set before startEngine, so the driver already uses this answer wait for the start-up
        // exchanges.
        EngineTestAccess::driver(e()).setAnswerWait(FlowAnswerWait);
        startEngine();
        if (HasFatalFailure()) {
            return;
        }
        // The board's stock mirrors the booking: carousel 0 holds 8, carousel 1 holds 4 and hopper
        // 0 holds 6.
        bookRegister({{0, 8}, {1, 4}});
        board.setCarouselStock(0, 8);
        board.setCarouselStock(1, 4);
        board.setHopperStock(0, 6);
    }

    // The register as the cases begin: carousels as given, hopper 0 on
    // channel 3 holding 6, nothing else, last transaction finished.
    void bookRegister(const PositionMap& carousels)
    {
        ASSERT_EQ(coinRegister->configureHopper(0, 50, 6), Common::Success);
        PositionMap hoppers;
        hoppers[0] = 6;
        // The last transaction is booked as id 77 and already finished. Cases rely on this: a
        // refused start leaves 77 as the last id, and a stop of 77 finds nothing open.
        ASSERT_EQ(coinRegister->configure(carousels, hoppers, PositionMap(), StorageMap(), StorageMap(), StorageMap(),
                                          77, TxState(0x06), {}),
                  Common::Success);
        ASSERT_FALSE(coinRegister->isTampered());
        // The recording is null for FileTransactions. Forgetting the raises and updates of the
        // configuration, and the commands received so far, leaves each case counting only its own.
        if (recording != nullptr) {
            recording->forget();
        }
        emulator.clearReceived();
    }

    Engine& e() { return *engine; }

    uint64_t startTransaction()
    {
        // The packaged start returns only an error code, so the new id is read back from the
        // register. If the start fails, the returned id is whatever the register last held, 77
        // after setup.
        EXPECT_EQ(EngineTestAccess::transactionPackagedStart(e()), Common::Success);
        return coinRegister->getLastTransactionId();
    }

    bool boardHasPendingInput()
    {
        // Looks in the board emulator's open transaction for an input not yet answered; it is
        // false when no transaction is open. Cases wait on it before inserting a coin, since a
        // coin inserted earlier has no input to answer.
        return board.withState([](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.current();
            if (t == nullptr) {
                return false;
            }
            for (const auto& a : t->actions) {
                if (a.type == BoardEmu::Board::ActionInput && a.pending()) {
                    return true;
                }
            }
            return false;
        });
    }

    std::future<Ec> inputAsync(uint64_t id, bool toCarousel = false)
    {
        // The packaged input blocks until its action finishes, so it runs on its own thread while
        // the test drives the board. The lambda captures this, so every future must be got before
        // the fixture goes away.
        return std::async(std::launch::async,
                          [this, id, toCarousel] { return EngineTestAccess::transactionPackagedInput(e(), id, toCarousel); });
    }

    // Runs an input action and answers it with a coin once the board waits.
    Ec inputCoin(uint64_t id, uint8_t channel, uint8_t type, uint8_t position)
    {
        // The order matters: start the input, wait until the board holds it pending, insert the
        // coin, and only then collect the result.
        auto input = inputAsync(id);
        EXPECT_TRUE(waitUntil([this] { return boardHasPendingInput(); }));
        EXPECT_TRUE(board.insertCoin(channel, type, position));
        return input.get();
    }

    // Answers the pending input with a raw code, state and payload instead of a coin. This reaches
    // the engine's failure and malformed-report paths, which a real coin never gives.
    Ec inputFinished(uint64_t id, uint8_t code, uint8_t state, const Bytes& payload)
    {
        auto input = inputAsync(id);
        EXPECT_TRUE(waitUntil([this] { return boardHasPendingInput(); }));
        EXPECT_TRUE(board.finishInput(code, state, payload));
        return input.get();
    }

    // The link goes down: no answer any more, handshakes included.
    void linkDown()
    {
        // Drops far more answers than any case sends. The heartbeat then forces an exchange that
        // gets no answer, and the wait holds until the driver reports itself inactive.
        emulator.dropAnswers(1000000);
        uint32_t value = 0;
        EngineTestAccess::parser(e()).deviceHeartbeat(value);
        ASSERT_TRUE(waitUntil([this] { return !EngineTestAccess::driver(e()).isActive(); }));
    }

    void linkUp()
    {
        // Cases that take the link down call this last, so the fixture tears down over a working
        // link. The bound is longer because the driver has to handshake again.
        emulator.clearFaults();
        ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(e()).isActive(); }, 10000));
    }

    RecordingMemoryRegister* recording = nullptr;
};

const Common::MD5::Digest ZeroHead {};

// ---- Start ------------------------------------------------------------------------

TEST_F(Transactions, StartRefusesWhileTheRegisterHoldsAnOpenTransaction)
{
    // The register already holds transaction 5 open. The start is refused before anything is sent,
    // and the last id stays 5.
    coinRegister->transactionStart(5);
    EXPECT_EQ(EngineTestAccess::transactionPackagedStart(e()), Common::TransactionInProgress);
    EXPECT_TRUE(txCommands().empty());
    EXPECT_EQ(coinRegister->getLastTransactionId(), 5u);
}

TEST_F(Transactions, StartPassesTheBoardsRefusalOn)
{
    // The board answers the next start with the forced code once. The engine returns Device and
    // leaves the register untouched. The start after it goes through, which shows the forced code
    // applied only once.
    board.forceCode(Tx, TxStart, 0x82, 1);
    EXPECT_EQ(EngineTestAccess::transactionPackagedStart(e()), Common::Device);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(coinRegister->getLastTransactionId(), 77u);

    const uint64_t id = startTransaction();
    EXPECT_NE(id, 77u);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    // The id the register books is the one the board reports as its current transaction.
    EXPECT_EQ(id, board.withState([](BoardEmu::BoardState& s) { return s.currentTransaction; }));
}

// ---- Actions and their bookings ------------------------------------------------------

enum class Reports { Indications, WaiterOnly, IndicationFirst, IndicationLate };

// Gives each instance of the parameterized suite a readable name suffix.
std::string reportsName(const ::testing::TestParamInfo<Reports>& info)
{
    switch (info.param) {
    case Reports::Indications:
        return "Indications";
    case Reports::WaiterOnly:
        return "WaiterOnly";
    case Reports::IndicationFirst:
        return "IndicationFirst";
    case Reports::IndicationLate:
        return "IndicationLate";
    }
    return "Unknown";
}

class TransactionActions : public Transactions, public ::testing::WithParamInterface<Reports> {
};

TEST_P(TransactionActions, CoinsDropsAndEscrowAreBookedOnce)
{
    // Indications: the board reports each finished action itself. WaiterOnly: no indications, so
    // results come only from the engine's own status poll. IndicationFirst: the indication comes
    // before the command's answer. IndicationLate: it comes 120 after.
    switch (GetParam()) {
    case Reports::Indications:
        break;
    case Reports::WaiterOnly:
        board.setIndications(false);
        break;
    case Reports::IndicationFirst:
        board.setIndicationTiming(BoardEmu::IndicationTiming::BeforeAnswer);
        break;
    case Reports::IndicationLate:
        board.setIndicationDelay(120);
        break;
    }
    LogTap tap;
    // Carousel 1 is booked at its capacity of 20, so the channel-2 coin below is reported into the
    // coin box instead.
    bookRegister({{0, 8}, {1, 20}});
    // Records every coinInserted emission with its value, type and position, in order.
    SignalRecorder<uint64_t, Type, CoinBoard::Peripheral::Position> inserted(e().coinInserted);
    const uint64_t id = startTransaction();

    // By the layout's channel values, channel 1 gives 100, channel 3 gives 50 and channel 2 gives
    // 200. The recorded calls below check these values against where each coin went.
    EXPECT_EQ(inputCoin(id, 1, 2, 0), Common::Success);
    EXPECT_EQ(inputCoin(id, 3, 3, 0), Common::Success);
    EXPECT_EQ(inputCoin(id, 2, 2, 1), Common::Success);
    ASSERT_EQ(inserted.count(), 3u);
    using Call = std::tuple<uint64_t, Type, CoinBoard::Peripheral::Position>;
    EXPECT_EQ(inserted.calls()[0], Call(100, Type::carousel, 0));
    EXPECT_EQ(inserted.calls()[1], Call(50, Type::escrow, 0));
    EXPECT_EQ(inserted.calls()[2], Call(200, Type::coinbox, 0));
    // The 50 coin stays in the physical escrow, booked under its value.
    EXPECT_EQ(coinRegister->getVirtualEscrow().at(0), 1u);
    EXPECT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 1}}));
    EXPECT_EQ(coinRegister->getCarouselCount(1), 19u);   // the overflow went to the coin box
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 1u);

    // A drop books its coin into the escrow with its record: from the
    // carousel's coins of the sale first (a sale's return), then its stock.
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, true), Common::Success);
    // Register counts traced: carousel 0 went 8 to 9 with the input and back to 8 with the drop,
    // and hopper 0 went 6 to 5. The physical escrow went 1 to 3, and the board's carousel took one
    // coin in and gave one out.
    EXPECT_EQ(EngineTestAccess::transactionPackagedHopper(e(), id, 0, true), Common::Success);
    EXPECT_EQ(coinRegister->getVirtualEscrow(), PositionMap({{1, 1}}));
    EXPECT_EQ(coinRegister->getCarouselCount(0), 8u);
    EXPECT_EQ(coinRegister->getHopperCount(0), 5u);
    EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), 3u);
    EXPECT_EQ(board.carouselStock(0), 8u);   // one in, one out
    EXPECT_EQ(board.hopperStock(0), 5u);

    // Emptying the escrow into the coin box moves all three escrow coins, so the coin box total
    // goes from 1 to 4. The user escrow after it has nothing left to move, and the total stays 4.
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::Coinbox),
              Common::Success);
    EXPECT_TRUE(coinRegister->getPhysicalEscrow().empty());
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 4u);
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::User),
              Common::Success);
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 4u);

    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), 7u);
    const std::vector<Action::Type> types {Action::Type::Input,    Action::Type::Input,  Action::Type::Input,
                                           Action::Type::Carousel, Action::Type::Hopper, Action::Type::Escrow,
                                           Action::Type::Escrow};
    // Both drops record position 0. The coin box escrow records 1 and the user escrow records 2 as
    // its direction argument.
    const std::vector<std::vector<uint32_t>> args {{}, {}, {}, {0}, {0}, {1}, {2}};
    for (size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i].type, types[i]) << i;
        EXPECT_EQ(actions[i].args, args[i]) << i;
        EXPECT_TRUE(actions[i].state.isFinished()) << i;
    }
    // The first input's payload is the board's report: the channel, type and position passed to
    // inputCoin, as bytes.
    EXPECT_EQ(actions[0].payload, Bytes({1, 2, 0}));
    // Each record is updated by the action that waited for it, once, however
    // the report came in.
    const auto updates = recording->updateCounts();
    // Update counts are keyed by action index; seven entries means every action's record was
    // updated.
    EXPECT_EQ(updates.size(), 7u);
    for (const auto& [index, count] : updates) {
        EXPECT_EQ(count, 1) << "action " << int(index);
    }
    EXPECT_FALSE(coinRegister->isTampered());
    // The board's indications reach the engine: each one is taken or found a
    // duplicate of the waiter's report.
    const auto indicated = [&tap] {
        return tap.count("event=finished: (action=") + tap.count("event=finished: Skipping duplicate");
    };
    // Bounded only against a hang: each indication crosses the board's and the
    // listener's threads, slow on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait runs only when indications are expected. WaiterOnly must see none, so it is checked
    // at once.
    while (GetParam() != Reports::WaiterOnly && indicated() < 7u && std::chrono::steady_clock::now() < deadline) {
        tap.waitFor("event=finished", 100);
    }
    if (GetParam() == Reports::WaiterOnly) {
        EXPECT_EQ(indicated(), 0u);
    } else {
        EXPECT_EQ(indicated(), 7u);
    }
}

// Runs the case once for each way the board reports.
INSTANTIATE_TEST_SUITE_P(Reports, TransactionActions,
                         ::testing::Values(Reports::Indications, Reports::WaiterOnly, Reports::IndicationFirst,
                                           Reports::IndicationLate),
                         reportsName);

TEST_F(Transactions, ActionsAndCancelWithTheLinkDownSendNothing)
{
    const uint64_t id = startTransaction();
    // Records every transactionFinished emission: error code, id, a count and the state.
    SignalRecorder<Ec, uint64_t, uint32_t, TxState> finished(EngineTestAccess::transactionFinished(e()));
    linkDown();
    // Drops the heartbeat that linkDown sent, so commands() only shows what the actions themselves
    // would send.
    emulator.clearReceived();

    EXPECT_EQ(EngineTestAccess::transactionPackagedInput(e(), id, false), Common::TransmissionTimeout);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, true), Common::TransmissionTimeout);
    EXPECT_EQ(EngineTestAccess::transactionPackagedHopper(e(), id, 0, true), Common::TransmissionTimeout);
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::User),
              Common::TransmissionTimeout);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCancel(e(), id, 1), Common::TransmissionTimeout);

    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(coinRegister->getActionCount(), 0u);
    // Each of the five calls emits one failed finish with the id, a zero count and an empty state.
    // Nothing reaches the register.
    ASSERT_EQ(finished.count(), 5u);
    for (const auto& call : finished.calls()) {
        EXPECT_EQ(call, std::make_tuple(Common::TransmissionTimeout, id, uint32_t(0), TxState()));
    }
    linkUp();
}

// An action's record is in the register before its command reaches the
// board: a host that goes down once the board has taken a command still has
// the record, with the arguments the board does not report back, to take
// over. A command the board refuses is taken back.
TEST_F(Transactions, TheRecordGoesInBeforeTheCommandAndARefusedOneIsTakenBack)
{
    const uint64_t id = startTransaction();
    std::vector<size_t> sentAtPush;
    // The hook runs just before the register pushes an action record. It notes how many carousel
    // commands the emulator had executed at that moment.
    recording->setBeforePush([&] { sentAtPush.push_back(emulator.executions(Tx, TxCarousel)); });
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, true), Common::Success);
    // The board refuses the next carousel command once with the forced code, which the engine
    // returns as InvalidArgument.
    board.forceCode(Tx, TxCarousel, 0x81, 1);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, true), Common::InvalidArgument);
    recording->setBeforePush(nullptr);

    // 0 then 1: each record went in before its own command was executed. Only the accepted action
    // remains, and it is done.
    EXPECT_EQ(sentAtPush, (std::vector<size_t> {0, 1}));
    ASSERT_EQ(coinRegister->getActionCount(), 1u);
    EXPECT_TRUE(coinRegister->isLastActionDone());
    EXPECT_FALSE(coinRegister->isTampered());
}

TEST_F(Transactions, InputAfterAPauseRequestSendsNothing)
{
    const uint64_t id = startTransaction();
    emulator.clearReceived();
    // Opens a sale flow on the transaction and asks it to stop. An input asked for after that
    // returns ActionCanceled without a command or a record.
    const Operations::Ticket sale = EngineTestAccess::runFlow(e(), Operations::Kind::Sale, id);
    ASSERT_EQ(EngineTestAccess::askStop(e(), Operations::Kind::Sale), Operations::StopAsk::Asked);
    EXPECT_EQ(EngineTestAccess::transactionPackagedInput(e(), id, false), Common::ActionCanceled);
    EXPECT_TRUE(txCommands().empty());
    EXPECT_EQ(coinRegister->getActionCount(), 0u);
}

TEST_F(Transactions, CancelOfAPendingInput)
{
    SignalRecorder<uint64_t, Type, CoinBoard::Peripheral::Position> inserted(e().coinInserted);
    const uint64_t id = startTransaction();
    auto input = inputAsync(id);
    // Both waits are needed: the cancel below names index 1, which the board and the register must
    // both already hold.
    ASSERT_TRUE(waitUntil([this] { return boardHasPendingInput(); }));
    ASSERT_TRUE(waitUntil([this] { return coinRegister->getActionCount() == 1; }));

    EXPECT_EQ(EngineTestAccess::transactionPackagedCancel(e(), id, 1), Common::Success);
    // The blocked input returns ActionCanceled once the cancel lands.
    EXPECT_EQ(input.get(), Common::ActionCanceled);

    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), 1u);
    // The cancelled input is recorded as an interrupt with state 0x0C and an empty payload. No
    // coin is signalled or booked.
    EXPECT_EQ(actions[0].code, Action::Code::Interrupt);
    EXPECT_EQ(actions[0].state.value(), 0x0C);
    EXPECT_TRUE(actions[0].payload.empty());
    EXPECT_EQ(inserted.count(), 0u);
    EXPECT_EQ(coinRegister->getVirtualEscrow().total(), 0u);
    EXPECT_TRUE(coinRegister->getPhysicalEscrow().empty());
}

TEST_F(Transactions, CancelRefusedByTheBoardAnswersItsCode)
{
    const uint64_t id = startTransaction();
    // The board refuses the cancel once with the forced code. The engine returns InvalidArgument
    // and logs the failure against index 1.
    board.forceCode(Tx, TxCancel, 0x81, 1);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCancel(e(), id, 1), Common::InvalidArgument);
    EXPECT_TRUE(logs.waitFor(" - index=01 cancel: Could not cancel: InvalidArgument"));
}

// ---- Failed actions -----------------------------------------------------------------

TEST_F(Transactions, InputFailuresAndRefusals)
{
    SignalRecorder<uint64_t, Type, CoinBoard::Peripheral::Position> inserted(e().coinInserted);
    const uint64_t id = startTransaction();

    // Executed with a hardware error: the error's code.
    EXPECT_EQ(inputFinished(id, 0x82, 0x86, {}), Common::Device);
    // Never executed: aborted.
    EXPECT_EQ(inputFinished(id, 0x82, 0x84, {}), Common::ActionAborted);
    // An error bit beside a success code is still a failure.
    EXPECT_EQ(inputFinished(id, 0x00, 0x86, {1, 2, 0}), Common::General);
    // Refused command: its code, nothing pushed.
    board.forceCode(Tx, TxInput, 0xF0, 1);
    // The forced code comes back as Requirements, and no record is kept for it.
    EXPECT_EQ(EngineTestAccess::transactionPackagedInput(e(), id, false), Common::Requirements);

    // Three records: the three answered inputs. The refused one was never pushed.
    EXPECT_EQ(coinRegister->getActionCount(), 3u);
    EXPECT_EQ(inserted.count(), 0u);
    EXPECT_EQ(coinRegister->getVirtualEscrow().total(), 0u);
}

// A report too short to name a coin books nothing. A coin the board took
// where the layout has no place or value for it cannot be booked either; the
// register no longer counts the machine's coins, and says so by its flag.
TEST_F(Transactions, MalformedCoinReportsBookNothing)
{
    SignalRecorder<uint64_t, Type, CoinBoard::Peripheral::Position> inserted(e().coinInserted);
    const uint64_t id = startTransaction();
    const std::vector<std::pair<Bytes, bool>> payloads {
        {{1}, false},            // too short
        {{1, 2}, false},         // too short
        {{1, 2, 7}, true},       // carousel the layout lacks
        {{9, 3, 0}, true},       // escrow coin of a channel without value
        {{1, 5, 0}, true},       // a hopper cannot take a coin
        {{1, 0x7F, 0}, true},    // no peripheral at all
    };
    // The flag is cleared before each payload, so each payload's flag is judged on its own. Every
    // payload returns TransmissionResponseMalformed, yet its record still keeps the payload the
    // board sent.
    for (const auto& payload : payloads) {
        SCOPED_TRACE(::testing::PrintToString(payload.first));
        coinRegister->clearTampered();
        EXPECT_EQ(inputFinished(id, 0x00, 0x06, payload.first), Common::TransmissionResponseMalformed);
        EXPECT_EQ(coinRegister->getActions().back().payload, payload.first);
        EXPECT_EQ(coinRegister->isTampered(), payload.second);
    }
    EXPECT_EQ(inserted.count(), 0u);
    EXPECT_EQ(coinRegister->getVirtualEscrow().total(), 0u);
    EXPECT_TRUE(coinRegister->getPhysicalEscrow().empty());
    EXPECT_EQ(coinRegister->getCarouselCount(0), 8u);
}

TEST_F(Transactions, ActionStatusUnreadable)
{
    // With indications off, the engine can learn the action's result only by polling its status.
    board.setIndications(false);
    const uint64_t id = startTransaction();
    // Every action-status answer is forced to 0x80 until clearForced. The carousel action
    // therefore ends TransactionTampered, with the flag raised, the response error logged and a
    // General status cached for index 1.
    board.forceCode(Tx, TxStatus, 0x80, -1, 0, BoardEmu::BoardCommandSet::ActionStatusForm);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, true), Common::TransactionTampered);
    board.clearForced();
    EXPECT_TRUE(recording->raisedAt(2394));
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(logs.waitFor(" - index=01 action=carousel position=0: Response error - TransmissionTimeout"));
    const auto status = EngineTestAccess::cache(e()).read([](const Cache::Data& d) { return d.actionStatuses; });
    ASSERT_EQ(status.count(1), 1u);
    EXPECT_EQ(status.at(1).ec, Common::General);
}

TEST_F(Transactions, FailedDropsAndEscrow)
{
    const uint64_t id = startTransaction();
    // Colour is switched on only around the three failures, so their log lines carry escape codes
    // when logged as errors.
    Log::setColor(true);
    board.setCarouselStock(0, 0);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, true), Common::ActionCoin);
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 0, false), Common::ActionCoin);
    board.setHopperStock(0, 0);
    EXPECT_EQ(EngineTestAccess::transactionPackagedHopper(e(), id, 0, false), Common::ActionCoin);
    Log::setColor(false);
    // The lines reach the tap through a pipe: all of them before the read.
    ASSERT_TRUE(logs.sync());
    const std::string text = logs.text();
    EXPECT_NE(lineWith(text, " - index=01 action=carousel position=0: ActionCoin").find(ErrorColour),
              std::string::npos);
    EXPECT_EQ(lineWith(text, " - index=02 action=carousel position=0: ActionCoin").find(ErrorColour),
              std::string::npos);
    EXPECT_EQ(lineWith(text, " - index=03 action=hopper position=0: ActionCoin").find(ErrorColour),
              std::string::npos);

    // The next carousel action is scripted as not executed, which the engine returns as
    // ActionAborted.
    board.scriptActions(BoardEmu::Board::ActionCarousel, 1, {BoardEmu::ActionResult::notExecuted()});
    EXPECT_EQ(EngineTestAccess::transactionPackagedCarousel(e(), id, 1, true), Common::ActionAborted);

    EXPECT_EQ(inputCoin(id, 3, 3, 0), Common::Success);
    // The escrow action is scripted to fail. The engine returns Device, empties the physical
    // escrow and books the 50 coin as lost rather than as in the coin box.
    board.scriptActions(BoardEmu::Board::ActionEscrow, 1, {BoardEmu::ActionResult::failed()});
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::Coinbox),
              Common::Device);
    EXPECT_TRUE(coinRegister->getPhysicalEscrow().empty());
    EXPECT_EQ(recording->getLost(), StorageMap({{50, 1}}));
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 0u);

    EXPECT_EQ(inputCoin(id, 3, 3, 0), Common::Success);
    // A not-executed escrow also returns Device, and the lost coins grow from one to two. Neither
    // failure raises the flag.
    board.scriptActions(BoardEmu::Board::ActionEscrow, 2, {BoardEmu::ActionResult::notExecuted()});
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::User),
              Common::Device);
    EXPECT_EQ(recording->getLost(), StorageMap({{50, 2}}));
    EXPECT_FALSE(coinRegister->isTampered());
}

TEST_F(Transactions, EscrowRefusedBooksNothing)
{
    const uint64_t id = startTransaction();
    EXPECT_EQ(inputCoin(id, 3, 3, 0), Common::Success);
    // The board refuses the escrow command once. Nothing moves: the coin stays in the physical
    // escrow, the coin box stays empty, and the only record is the input.
    board.forceCode(Tx, TxEscrow, 0x82, 1);
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::Coinbox),
              Common::Device);
    EXPECT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 1}}));
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 0u);
    EXPECT_EQ(coinRegister->getActionCount(), 1u);
}

// ---- Action indications ---------------------------------------------------------------

TEST_F(Transactions, IndicationsThatAreNotForThePendingActionAreIgnored)
{
    // With indications off, only the indications injected below reach the engine.
    board.setIndications(false);
    const uint64_t id = startTransaction();
    auto input = inputAsync(id);
    ASSERT_TRUE(waitUntil([this] { return coinRegister->getActionCount() == 1; }));
    // The register holds the input before the board does: the coin below
    // needs the board's.
    ASSERT_TRUE(waitUntil([this] { return boardHasPendingInput(); }));
    SignalRecorder<Ec, uint8_t, const Action&> reports(EngineTestAccess::actionFinished(e()));

    Action coin;
    coin.state = 0x06;
    coin.payload = {1, 2, 0};
    // In order: a wrong transaction id is ignored, an index past the pending one is skipped as a
    // duplicate, and an unfinished state (0x02) is ignored. None of them is reported as a finished
    // action.
    EngineTestAccess::onIndicationActionFinished(e(), id + 1, 1, coin);
    EXPECT_TRUE(logs.waitFor("ignored: refers to unknown transaction id"));
    EngineTestAccess::onIndicationActionFinished(e(), id, 2, coin);
    EXPECT_TRUE(logs.waitFor(" > index=02 event=finished: Skipping duplicate"));
    Action pending = coin;
    pending.state = 0x02;
    EngineTestAccess::onIndicationActionFinished(e(), id, 1, pending);
    EXPECT_TRUE(logs.waitFor(" > index=01 event=finished: ignored: action has not finished"));
    EXPECT_EQ(reports.count(), 0u);

    // The board's own report: it wins; the same again is a duplicate.
    ASSERT_TRUE(board.insertCoin(1, 2, 0));
    EngineTestAccess::onIndicationActionFinished(e(), id, 1, coin);
    EXPECT_EQ(input.get(), Common::Success);
    EngineTestAccess::onIndicationActionFinished(e(), id, 1, coin);
    EXPECT_TRUE(logs.waitForCount(" > index=01 event=finished: Skipping duplicate", 1));
    EXPECT_EQ(coinRegister->getVirtualEscrow().at(0), 1u);
    EXPECT_EQ(recording->updateCounts().at(1), 1);
}

TEST_F(Transactions, TransactionIndicationsThatDoNotFitAreIgnored)
{
    const uint64_t id = startTransaction();
    SignalRecorder<Ec, uint64_t, uint32_t, TxState> finished(EngineTestAccess::transactionFinished(e()));
    // In order: a wrong transaction id, a state that is not finished (0x01), and an action count
    // of 3 where the register holds 0. All three are ignored without a signal.
    EngineTestAccess::onIndicationTransactionFinished(e(), id + 1, 9, TxState(0x06), 0);
    EXPECT_TRUE(logs.waitFor("ignored: refers to unknown transaction id index"));
    EngineTestAccess::onIndicationTransactionFinished(e(), id, 9, TxState(0x01), 0);
    EXPECT_TRUE(logs.waitFor(" > event=TransactionFinished: ignored: action has not finished"));
    EngineTestAccess::onIndicationTransactionFinished(e(), id, 9, TxState(0x06), 3);
    EXPECT_TRUE(logs.waitFor("ignored: unexpected action count (expected=0, actual=3)"));
    EXPECT_EQ(finished.count(), 0u);
    // Only a report matching id, finished state and action count emits the finish, with Success,
    // the id, the 9 and the state.
    EngineTestAccess::onIndicationTransactionFinished(e(), id, 9, TxState(0x06), 0);
    ASSERT_EQ(finished.count(), 1u);
    EXPECT_EQ(finished.calls()[0], std::make_tuple(Common::Success, id, uint32_t(9), TxState(0x06)));
}

// ---- Stop -------------------------------------------------------------------------------

TEST_F(Transactions, StopWithEqualHeadsStoresTheHead)
{
    const uint64_t id = startTransaction();
    EXPECT_EQ(inputCoin(id, 1, 2, 0), Common::Success);
    EXPECT_EQ(EngineTestAccess::transactionPackagedEscrow(e(), id, CoinBoard::EscrowDirection::User),
              Common::Success);

    // The stop finishes the transaction with state 0x06 and closes it in the register. The
    // engine's head, the stored head and the board's head then all agree, and the hash check
    // passes.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::Success);
    EXPECT_EQ(coinRegister->getLastTransactionState().value(), 0x06);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_NE(boardHead(), ZeroHead);
    EXPECT_EQ(EngineTestAccess::blockchain(e()).getHead(), boardHead());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_TRUE(recording->raises().empty());
    EXPECT_EQ(EngineTestAccess::transactionCheckHash(e()), Common::Success);

    // A second stop finds nothing open: nothing sent.
    emulator.clearReceived();
    // The transaction is already closed, so the stop returns Success and sends no transaction
    // command.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::Success);
    EXPECT_TRUE(txCommands().empty());
}

TEST_F(Transactions, StopWithAnAlteredBoardHeadResetsTheChain)
{
    const uint64_t id = startTransaction();
    // Altering one byte of the board's head makes it differ from the engine's. The stop returns
    // BlockchainNotMatch, raises the flag, empties the head file and resets the engine's chain.
    board.withState([](BoardEmu::BoardState& s) { s.chainHead[3] ^= 0x5A; });
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::BlockchainNotMatch);
    EXPECT_TRUE(recording->raisedAt(3464));
    EXPECT_EQ(headFile(), "");
    EXPECT_EQ(EngineTestAccess::blockchain(e()).getHead(), ZeroHead);
}

TEST_F(Transactions, StopRefusedOnceCancelsAndStopsAgain)
{
    const uint64_t id = startTransaction();
    EXPECT_EQ(inputCoin(id, 1, 2, 0), Common::Success);
    // The board refuses the first stop once. The engine cancels and stops again, yet returns
    // General and raises the flag for the refusal. The chain step still completes with matching
    // heads.
    board.forceCode(Tx, TxStop, 0x80, 1);
    emulator.clearReceived();
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::General);
    EXPECT_TRUE(recording->raisedAt(3372));
    std::vector<uint8_t> sent;
    for (const auto& r : txCommands()) {
        // The second payload byte holds the command. Status polls are dropped, so only the order
        // of stop and cancel is compared.
        if (r.payload[1] != TxStatus) {
            sent.push_back(r.payload[1]);
        }
    }
    EXPECT_EQ(sent, (std::vector<uint8_t> {TxStop, TxCancel, TxStop}));
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_NE(boardHead(), ZeroHead);
    EXPECT_FALSE(recording->raisedAt(3464));
}

TEST_F(Transactions, StopChainsThePendingInputTheBoardCancelled)
{
    const uint64_t id = startTransaction();
    board.setIndications(false);
    EXPECT_EQ(inputCoin(id, 3, 3, 0), Common::Success);
    // An input left pending (its action abandoned, as after a lost link): the
    // board cancels it when it stops the transaction.
    uint8_t index = 0;
    // A second input goes to the board straight through the parser, and an empty record is pushed
    // into the register. Both sides then hold an input at index 2 that no waiter follows.
    ASSERT_EQ(EngineTestAccess::parser(e()).transactionActionInput(id, index), Common::Success);
    Action pushed;
    coinRegister->actionPush(pushed);
    // The stop succeeds, the last record ends finished as the board cancelled it, and the heads
    // still match.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::Success);
    EXPECT_TRUE(coinRegister->getActions().back().state.isFinished());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(recording->raisedAt(3464));
}

TEST_F(Transactions, FinalStateWithTheErrorBit)
{
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "errors ignored" : "errors count");
        // Raises from the previous run are forgotten, so the check below sees only this run's.
        recording->forget();
        const uint64_t id = startTransaction();
        board.scriptActions(BoardEmu::Board::ActionHopper, 0, {BoardEmu::ActionResult::failed()});
        EXPECT_EQ(EngineTestAccess::transactionPackagedHopper(e(), id, 0, true), Common::Device);
        // The final state keeps 0x86 either way. Only when errors count does the stop raise the
        // flag for the failed action.
        EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, ignore), Common::Success);
        EXPECT_EQ(coinRegister->getLastTransactionState().value(), 0x86);
        EXPECT_EQ(recording->raisedAt(3429), !ignore);
        EXPECT_EQ(storedHead(), boardHead());
    }
}

TEST_F(Transactions, StopWithTheTransactionStatusUnreadable)
{
    board.setIndications(false);
    const uint64_t id = startTransaction();
    // Every transaction-status answer is forced until clearForced. The stop ends
    // TransactionTampered, and no head is stored.
    board.forceCode(Tx, TxStatus, 0x80, -1, 0, BoardEmu::BoardCommandSet::TransactionStatusForm);
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::TransactionTampered);
    board.clearForced();
    // The refused status raises the stop's cause after it, which leaves no
    // line of its own.
    EXPECT_EQ(recording->raises(), (std::vector<uint64_t> {2457, 3423}));
    expectRaisedFirst(TamperCause::TransactionStatusUnread);
    EXPECT_EQ(headFile(), "");
}

TEST_F(Transactions, StopWithTheManagementStatusUnreadable)
{
    const uint64_t id = startTransaction();
    // The board's management transaction status is refused once. The stop returns General, raises
    // BoardHeadUnread and stores no head.
    board.forceCode(Mgmt, MgmtTransactionStatus, 0x80, 1);
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::General);
    expectRaisedFirst(TamperCause::BoardHeadUnread);
    EXPECT_EQ(headFile(), "");
}

TEST_F(Transactions, StopWithHeadUnwritable)
{
    const uint64_t id = startTransaction();
    // Replacing the HEAD file with a directory makes writing the head fail. The directory is
    // removed after the checks.
    ASSERT_EQ(std::remove((dir + "/HEAD").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/HEAD").c_str(), 0755), 0);
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::BlockchainHeadNotFound);
    expectRaisedFirst(TamperCause::HeadNotStored);
    rmdir((dir + "/HEAD").c_str());
}

TEST_F(Transactions, StopWithNothingOpenOrTheLinkDown)
{
    // Transaction 77 is already finished, so the stop returns Success without a command.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), 77, false), Common::Success);
    EXPECT_TRUE(txCommands().empty());

    const uint64_t id = startTransaction();
    linkDown();
    emulator.clearReceived();
    // With the link down, the stop sends nothing and times out. No head is stored, and the
    // register keeps the transaction open.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::TransmissionTimeout);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(headFile(), "");
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    linkUp();
}

TEST_F(Transactions, TwoStopsOfOneTransactionChainItOnce)
{
    // Repeated runs make the race between the two stops likely to show. Both threads block on the
    // shared future, so they are released together.
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        const uint64_t id = startTransaction();
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        auto first = std::async(std::launch::async, [&] {
            ready.wait();
            return EngineTestAccess::transactionPackagedStop(e(), id, false);
        });
        auto second = std::async(std::launch::async, [&] {
            ready.wait();
            return EngineTestAccess::transactionPackagedStopSafe(e());
        });
        go.set_value();
        // Both stops succeed and the heads match with no mismatch raise, so the transaction was
        // chained once.
        EXPECT_EQ(first.get(), Common::Success);
        EXPECT_EQ(second.get(), Common::Success);
        EXPECT_EQ(storedHead(), boardHead());
        EXPECT_FALSE(recording->raisedAt(3464));
        // Stops after the first failing run, so one fault does not repeat fifty times.
        if (HasFailure()) {
            break;
        }
    }
}

// The register the service runs: its tamper log names where the flag was raised.
class FileTransactions : public Transactions {
protected:
    std::unique_ptr<Register::Interface> makeRegister() override
    {
        // No recording register here, so helpers that read raises cannot be used. bookRegister
        // skips its forget because the pointer is null.
        recording = nullptr;
        return std::make_unique<Register::InFile>(dir + "/registerInFile", *layout);
    }
};

TEST_F(FileTransactions, HeadMismatchIsLoggedWithItsLocation)
{
    const uint64_t id = startTransaction();
    EXPECT_EQ(inputCoin(id, 1, 2, 0), Common::Success);
    // Altering the board's head makes the stop return BlockchainNotMatch. The file register's
    // tamper log entry carries the reason with its location value, and no head is stored.
    board.withState([](BoardEmu::BoardState& s) { s.chainHead[0] ^= 0xFF; });
    EXPECT_EQ(EngineTestAccess::transactionPackagedStop(e(), id, false), Common::BlockchainNotMatch);
    const std::string log = tamperLog();
    EXPECT_NE(log.find("reason=BlockchainHashMismatch engine_line=3464 "), std::string::npos) << log;
    EXPECT_EQ(headFile(), "");
}

// ---- Safe stop ----------------------------------------------------------------------

TEST_F(Transactions, SafeStopCancelsThePendingInputAndStops)
{
    const uint64_t id = startTransaction();
    auto input = inputAsync(id);
    // Waits until the board and the register both hold the input, so the safe stop finds it
    // pending on both sides.
    ASSERT_TRUE(waitUntil([this] { return boardHasPendingInput(); }));
    ASSERT_TRUE(waitUntil([this] { return coinRegister->getActionCount() == 1; }));

    // The safe stop cancels the input, so its waiter returns ActionCanceled. It raises
    // SaleOpenAtSafeStop, closes the transaction and chains it with matching heads.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStopSafe(e()), Common::Success);
    EXPECT_EQ(input.get(), Common::ActionCanceled);
    expectRaisedFirst(TamperCause::SaleOpenAtSafeStop);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(recording->raisedAt(3464));
}

// One with actions the register never saw: nothing of it can be chained
// here. (One without actions, a start whose answer never came, is taken in
// and chained.)
// A transaction the board holds with an action the register never recorded
// is taken over (its records booked and chained as the board reports them)
// and flagged.
TEST_F(Transactions, SafeStopTakesOverATransactionOnlyTheBoardHolds)
{
    uint64_t boardId = 0;
    // The start and the input go to the board only through the parser, so the register holds
    // neither the transaction nor its action.
    ASSERT_EQ(EngineTestAccess::parser(e()).transactionStart(boardId), Common::Success);
    uint8_t index = 0;
    ASSERT_EQ(EngineTestAccess::parser(e()).transactionActionInput(boardId, index), Common::Success);

    // The safe stop finishes the board's transaction and takes its id as the register's last. It
    // raises BoardTransactionOpenAtSafeStop, and the engine's and stored heads follow the board's.
    EXPECT_EQ(EngineTestAccess::transactionPackagedStopSafe(e()), Common::Success);
    expectRaisedFirst(TamperCause::BoardTransactionOpenAtSafeStop);
    EXPECT_TRUE(board.withState([&](BoardEmu::BoardState& s) { return s.transaction(boardId)->finished(); }));
    EXPECT_EQ(coinRegister->getLastTransactionId(), boardId);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(EngineTestAccess::blockchain(e()).getHead(), board.chainHead());
    EXPECT_EQ(storedHead(), board.chainHead());
}

TEST_F(Transactions, SafeStopWithBothIdle)
{
    EXPECT_EQ(EngineTestAccess::transactionPackagedStopSafe(e()), Common::Success);
    const auto keys = commandKeys();
    // With nothing open on either side, the safe stop only reads the management status, then the
    // transaction status, and raises nothing.
    EXPECT_EQ(keys, (std::vector<std::pair<uint8_t, uint8_t>> {{Mgmt, MgmtTransactionStatus}, {Tx, TxStatus}}));
    EXPECT_TRUE(recording->raises().empty());
}

TEST_F(Transactions, SafeStopFindsTheBoardTampered)
{
    // The board reports itself tampered. The safe stop still returns Success but raises the flag.
    board.setBoardTampered(true);
    EXPECT_EQ(EngineTestAccess::transactionPackagedStopSafe(e()), Common::Success);
    EXPECT_TRUE(recording->raisedAt(4652));
}

// ---- Head checks --------------------------------------------------------------------------

TEST_F(Transactions, HeadAndNotFinishedChecks)
{
    // Each case names the expected results of the hash check and the not-finished check after its
    // arrangement.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Ec hash;
        Ec notFinished;
    };
    std::vector<Case> cases {
        {"both chains empty", [] {}, Common::Success, Common::Success},
        {"management status unreadable", [this] { board.forceCode(Mgmt, MgmtTransactionStatus, 0x82, 1); },
         Common::Device, Common::Device},
        {"board head differs",
         [this] { board.withState([](BoardEmu::BoardState& s) { s.chainHead[0] = 1; }); },
         Common::TransactionTampered, Common::Success},
        {"board transaction open",
         [this] {
             uint64_t id = 0;
             EngineTestAccess::parser(e()).transactionStart(id);
         },
         Common::Success, Common::TransactionTampered},
        {"board transaction status unreadable",
         [this] {
             uint64_t id = 0;
             EngineTestAccess::parser(e()).transactionStart(id);
             board.forceCode(Tx, TxStatus, 0x81, 1);
         },
         Common::Success, Common::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The board's head and open transaction are reset and forced codes cleared before each
        // case, so earlier arrangements do not carry over.
        board.withState([](BoardEmu::BoardState& s) {
            s.chainHead.fill(0);
            s.currentTransaction = 0;
        });
        board.clearForced();
        c.arrange();
        // The status is read into the cache after arrange, so each case's board change is in it
        // before both checks run.
        EngineTestAccess::cacheManagementTransactionStatus(e());
        EXPECT_EQ(EngineTestAccess::transactionCheckHash(e()), c.hash);
        EXPECT_EQ(EngineTestAccess::transactionCheckNotFinished(e()), c.notFinished);
    }
}

// ---- Engine stop ---------------------------------------------------------------------------

TEST_F(Transactions, EngineStopEndsTheWaitersBeforeTheRegisterGoes)
{
    // With indications off, the input's waiter can learn its result only by polling.
    board.setIndications(false);
    const uint64_t id = startTransaction();
    auto input = inputAsync(id);
    ASSERT_TRUE(waitUntil([this] { return coinRegister->getActionCount() == 1; }));
    // The register shows the transaction stopping, so the safe stop leaves
    // the board's transaction alone and the waiter keeps polling the input.
    coinRegister->transactionStateSet(TxState(0x03));
    board.forceCode(Tx, TxStop, 0x80);
    board.forceCode(Tx, TxCancel, 0x80, -1, 0, BoardEmu::BoardCommandSet::TransactionCancelForm);
    // The waiter is seen polling the pending input before the engine stops.
    ASSERT_TRUE(logs.waitFor(" - index=01 wait: pending..."));

    // Stopping the engine ends the blocked input with TransmissionTimeout. The result is collected
    // before destroyEngine, so the waiter has returned while the register still exists.
    engine->stop();
    EXPECT_EQ(input.get(), Common::TransmissionTimeout);
    destroyEngine();
    board.clearForced();
}

} // namespace
