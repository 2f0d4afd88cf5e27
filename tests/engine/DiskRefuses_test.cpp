// A disk that refuses the register's writes: a flow finishes moving the
// coins it has begun with, booked in memory; HEAD stays behind until the
// register's files hold those books; no new transaction opens meanwhile; and
// a register load ends whatever no take-over could close.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "TempFileWriter.h"
#include "support/BoardBytes.h"
#include "support/EngineTestAccess.h"
#include "support/FlowFixture.h"

using namespace EngineTest;

namespace {

class DiskRefuses : public FlowFixture
{
protected:
    void TearDown() override
    {
        TempFileWriter::setStepHook({});
        FlowFixture::TearDown();
    }

    // Every write step in the register's folder fails while refused.
    void refuseRegisterWrites(bool refuse)
    {
        if (!refuse) {
            TempFileWriter::setStepHook({});
            return;
        }
        const std::string folder = recording->getDirectory() + "/";
        TempFileWriter::setStepHook([folder](TempFileWriter::Step, const std::string& path) {
            return path.compare(0, folder.size(), folder) != 0;
        });
    }

    void statusPass() { EngineTestAccess::statusFunction(e(), false); }
};

// A disk that refuses before anything was refused: a pay-out, an emptying
// of a carousel or a hopper and an alignment are each answered 228, and
// nothing goes to the board (no transaction, no turn of the drum). One that
// refuses once the pay-out's transaction is open on the board: the pay-out
// is paid and booked in memory; HEAD keeps the head before it, so that a
// start would see the register behind the board. Nothing new opens (228)
// until a status pass finds the disk taking writes again: the books land,
// HEAD follows them.
TEST_F(DiskRefuses, NoNewTransactionUntilTheBooksLandAndHeadFollowsThem)
{
    constexpr uint8_t DrumError = 0x83;
    const Common::MD5::Digest before = storedHead();
    board.setDrumError(1);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    refuseRegisterWrites(true);
    const auto starts = emulator.executions(Tx, TxStart);
    const auto commands = emulator.executions(Mgmt, MgmtPeripheralCommand);
    for (const auto& request : std::vector<std::function<Common::ErrorCode()>> {
             [this] { return e().transactionOutput(at(0, 2), {}); },
             [this] { return e().transactionEmptyCarousel(0, 2); },
             [this] { return e().transactionEmptyHopper(0, 0); },
             [this] { return e().alignCarousel(1); },
         }) {
        EXPECT_EQ(request(), Common::FileErrorGeneral);
    }
    EXPECT_EQ(emulator.executions(Tx, TxStart), starts);
    EXPECT_EQ(emulator.executions(Mgmt, MgmtPeripheralCommand), commands);
    EXPECT_FALSE(boardHasOpenTransaction());
    EXPECT_EQ(boardHead(), before);
    EXPECT_TRUE(events->list().empty()) << events->list().front();
    refuseRegisterWrites(false);

    board.onExecuted(Tx, TxStart, [this] { refuseRegisterWrites(true); });
    ASSERT_EQ(e().transactionOutput(at(0, 2), {}), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list().back(), "OutputSuccess({0:2},{})");
    EXPECT_EQ(registerText(), "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(storedHead(), before);
    EXPECT_NE(boardHead(), before);

    // The register's files behind its books refuse the same, the
    // alignment's turn of the drum included.
    const auto commandsBehind = emulator.executions(Mgmt, MgmtPeripheralCommand);
    for (const auto& request : std::vector<std::function<Common::ErrorCode()>> {
             [this] { return e().transactionOutput(at(0, 1), {}); },
             [this] { return e().transactionEmptyCarousel(1, 0); },
             [this] { return e().transactionFeedStart(); },
             [this] { return e().transactionInputStart(); },
             [this] { return e().alignCarousel(1); },
         }) {
        EXPECT_EQ(request(), Common::FileErrorGeneral);
    }
    EXPECT_EQ(emulator.executions(Mgmt, MgmtPeripheralCommand), commandsBehind);
    statusPass();
    EXPECT_EQ(storedHead(), before);
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 E2"}));

    refuseRegisterWrites(false);
    statusPass();
    EXPECT_EQ(storedHead(), boardHead());
    reloadEngine();
    EXPECT_EQ(registerText(), "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(storedHead(), boardHead());
    // The refused writes raised the flag: a register load ends it.
    EXPECT_EQ(e().configureRegister({}, {}, {}, {}, {}, {}), Common::Success);
    // The alignment refused above runs now, and empties carousel 1.
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    ASSERT_EQ(e().alignCarousel(1), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list().back(), "carouselAlignFinished(1,0)");
    EXPECT_EQ(registerText(), "carousels {0:6} hoppers {0:6} V {} P {} coinbox {200:4} lost {}");
    expectHeadOk();
}

// The board refuses a pay-out's start and the disk the withdrawal of its
// intent, which stays on disk naming the start: written back at every
// status pass, as the register's own files are, and before any new start
// goes out. While the disk refuses, nothing goes to the board (228); once
// it lets the intent go, it is gone (null) before the next start.
TEST_F(DiskRefuses, TheIntentOfARefusedStartIsWithdrawnBeforeAnyNewStart)
{
    constexpr uint8_t Requirements = 0xF0;
    std::atomic<int> renames {0};
    std::atomic<bool> refuse {true};
    TempFileWriter::setStepHook([&](TempFileWriter::Step step, const std::string& path) {
        if (step != TempFileWriter::Step::Rename || path.find("intent.json") == std::string::npos) {
            return true;
        }
        // The intent's own write goes through; its withdrawal does not.
        return ++renames < 2 || !refuse;
    });
    const std::string file = recording->getDirectory() + "/intent.json";
    const auto intentOnDisk = [&file] {
        std::ifstream in(file);
        return nlohmann::json::parse(in, nullptr, false);
    };
    const auto startsSent = [this] {
        size_t n = 0;
        for (const BoardEmu::Request& r : emulator.received()) {
            n += r.payload.size() >= 2 && r.payload[0] == Tx && r.payload[1] == TxStart;
        }
        return n;
    };

    board.forceCode(Tx, TxStart, Requirements, 1);
    EXPECT_EQ(e().transactionOutput(at(0, 1), {}), Common::Requirements);
    EXPECT_EQ(intentOnDisk()["flow"], "Output");
    const size_t sent = startsSent();
    EXPECT_EQ(e().transactionOutput(at(0, 1), {}), Common::FileErrorGeneral);
    statusPass();
    EXPECT_EQ(startsSent(), sent);
    EXPECT_EQ(intentOnDisk()["flow"], "Output");

    refuse = false;
    statusPass();
    EXPECT_TRUE(intentOnDisk().is_null()) << intentOnDisk();
    ASSERT_EQ(e().transactionOutput(at(0, 1), {}), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list().back(), "OutputSuccess({0:1},{})");
    EXPECT_FALSE(coinRegister->isTampered());
}

// The board holds an action of a paused sale that the register never
// recorded: no take-over can close the sale's transaction. The register's
// load still ends it, answers success, clears the flag, and the next sale
// goes through.
TEST_F(DiskRefuses, RegisterLoadEndsATransactionNoTakeOverCanClose)
{
    pausedSale(1, Carousel);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t id = coinRegister->getLastTransactionId();
    uint8_t index = 0;
    ASSERT_EQ(EngineTestAccess::parser(e()).transactionActionEscrow(id, CoinBoard::EscrowDirection::Coinbox, index),
              Common::Success);
    // The register holds that action as another kind: the board's record
    // cannot be its own.
    CoinBoard::Transaction::Action other;
    other.type = CoinBoard::Transaction::Action::Type::Carousel;
    coinRegister->actionPush(other);
    coinRegister->setTampered(4652, Common::TamperedReason::BoardReported);

    EXPECT_EQ(e().configureRegister({}, {}, {}, {}, {}, {}), Common::Success);
    EXPECT_TRUE(logs.waitFor("could not be closed; the load forgets it"));
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_FALSE(boardHasOpenTransaction());
    saleCompletes();
    EXPECT_EQ(storedHead(), boardHead());
}

} // namespace
