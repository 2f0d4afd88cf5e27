// Loading a whole register content from outside: the refusals before the
// register is touched, its replacement, and the board side brought in line
// afterwards, against the emulated board.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <thread>
#include <memory>

#include "support/BoardBytes.h"
#include "support/EngineFixture.h"
#include "support/EngineTestAccess.h"
#include "support/FlowLockHolder.h"

namespace EngineTest {
namespace {

// The small layout with a coin box that requires an id.
std::string coinboxRequiringId()
{
    std::string xml = SmallLayout;
    const size_t coinbox = xml.find("<coinbox>");
    const std::string from = "<require_id>false</require_id>";
    const size_t at = xml.find(from, coinbox);
    xml.replace(at, from.size(), "<require_id>true</require_id>");
    return xml;
}

class ConfigureRegister : public EngineFixture {
protected:
    explicit ConfigureRegister(std::string layoutXml = SmallLayout)
        : EngineFixture(std::move(layoutXml))
    {
    }

    // The content every test loads: carousels 0 and 1, hopper 0 and 1 (with
    // a coin value configured first), escrows, coin box and lost store.
    Common::ErrorCode configure(PositionMap hoppers = PositionMap({{0, 7}}))
    {
        return engine->configureRegister(PositionMap({{0, 11}, {1, 12}}), hoppers, PositionMap({{0, 1}}),
                                         StorageMap({{50, 2}}), StorageMap({{100, 3}}), StorageMap({{20, 4}}));
    }

    void SetUp() override
    {
        EngineFixture::SetUp();
        EngineTestAccess::setExecutableDirectory(*engine, dir);
        // A count is loaded only into a hopper bound to a coin value.
        ASSERT_EQ(coinRegister->configureHopper(0, 20, 0), Common::Success);
    }

    void fullPass() { EngineTestAccess::statusFunction(*engine, false); }

    std::string registerJson() { return coinRegister->toJson().dump(); }

    // (type, position) of every peripheral reset the board got.
    std::vector<std::pair<uint8_t, uint8_t>> peripheralResets() const
    {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const auto& r : commands()) {
            if (r.payload[0] == Mgmt && r.payload[1] == MgmtPeripheralReset && r.payload.size() >= 4) {
                out.emplace_back(r.payload[2], r.payload[3]);
            }
        }
        return out;
    }

    // Makes HEAD hold a chained transaction, so that a reset shows.
    void chainOneTransaction()
    {
        ASSERT_EQ(EngineTestAccess::transactionPackagedStart(*engine), Common::Success);
        const uint64_t id = coinRegister->getLastTransactionId();
        ASSERT_EQ(EngineTestAccess::transactionPackagedStop(*engine, id, false), Common::Success);
        ASSERT_NE(headFile(), "");
    }
};

// ---- Refusals that leave everything untouched ------------------------------------------------

// A running flow refuses the load at once; a lock that nothing runs under
// (a flow letting go of it) is waited for.
TEST_F(ConfigureRegister, RefusedWhileAFlowRunsNotWhileItsLockIsLetGo)
{
    startEngine();
    const std::string before = registerJson();
    emulator.clearReceived();
    {
        Operations::Ticket feed = EngineTestAccess::operations(*engine).enter(Operations::Kind::Feed);
        EXPECT_EQ(configure(), Common::TransactionInProgress);
        EXPECT_TRUE(logs.waitFor("register load refused: a feed is in progress"));
    }
    EXPECT_EQ(registerJson(), before);
    EXPECT_TRUE(commands().empty());
    {
        auto flow = std::make_unique<FlowLockHolder>(*engine);
        std::thread letGo([&flow] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            flow.reset();
        });
        EXPECT_EQ(configure(PositionMap({{0, 7}})), Common::Success);
        letGo.join();
    }
    EXPECT_EQ(coinRegister->getHopperCount(0), 7u);
}

// A transaction the register holds open that the board does not know is
// closed first, its bookings kept, and the load goes on.
TEST_F(ConfigureRegister, TransactionTheBoardDoesNotKnowIsClosedFirst)
{
    startEngine();
    coinRegister->transactionStart(77);
    EXPECT_EQ(configure(PositionMap({{0, 7}})), Common::Success);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(logs.waitFor("Transaction 77 is unknown to the board"));
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(coinRegister->getHopperCount(0), 7u);
}

// A board transaction that can be neither stopped nor cancelled does not
// refuse the load: the load resets the board's transactions and the chains
// anyway, so the register forgets it, closed, and the load goes on. With
// the board silent, nothing is forgotten and the load answers 80.
TEST_F(ConfigureRegister, TransactionThatCannotBeClosedIsForgottenByTheLoad)
{
    startEngine();
    uint64_t boardId = 0;
    ASSERT_EQ(EngineTestAccess::parser(*engine).transactionStart(boardId), Common::Success);
    board.forceCode(Tx, TxStop, 0x82, -1);
    board.forceCode(Tx, 0x03, 0x82, -1, 0, BoardEmu::BoardCommandSet::TransactionCancelForm);

    EXPECT_EQ(configure(), Common::Success);
    EXPECT_TRUE(logs.waitFor("could not be closed; the load forgets it"));
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(coinRegister->getHopperCount(0), 7u);
    EXPECT_EQ(emulator.executions(Mgmt, MgmtTransactionReset), 1u);
    board.clearForced();

    // A board that does not answer cannot take the reset forgetting needs.
    ASSERT_EQ(EngineTestAccess::parser(*engine).transactionStart(boardId), Common::Success);
    coinRegister->transactionStart(boardId);
    const std::string before = registerJson();
    emulator.silence();
    EXPECT_EQ(configure(), Common::TransmissionTimeout);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(registerJson(), before);
    emulator.endSilence();
}

TEST_F(ConfigureRegister, HopperRequiringAnIdNotAttachedIsRefused)
{
    startEngine();
    setPeripheral(Type::hopper, 1, 0x00, PeripheralId {});
    fullPass();
    const std::string before = registerJson();
    emulator.clearReceived();

    EXPECT_EQ(configure(PositionMap({{0, 7}, {1, 8}})), Common::DeviceDetached);
    EXPECT_TRUE(logs.waitFor("Hopper 1 not attached"));
    EXPECT_EQ(registerJson(), before);
    EXPECT_EQ(emulator.executions(Mgmt, MgmtTransactionReset), 0u);
    EXPECT_TRUE(peripheralResets().empty());
}

TEST_F(ConfigureRegister, HopperTheLayoutLacksIsTheRegistersToRefuse)
{
    startEngine();
    const std::string before = registerJson();
    EXPECT_EQ(configure(PositionMap({{2, 1}})), Common::IllegalPosition);
    EXPECT_EQ(registerJson(), before);
    EXPECT_EQ(emulator.executions(Mgmt, MgmtTransactionReset), 0u);
}

class ConfigureRegisterCoinbox : public ConfigureRegister {
protected:
    ConfigureRegisterCoinbox()
        : ConfigureRegister(coinboxRequiringId())
    {
    }
};

TEST_F(ConfigureRegisterCoinbox, CoinboxRequiringAnIdNotAttachedIsRefused)
{
    startEngine();
    const std::string before = registerJson();

    EXPECT_EQ(configure(), Common::DeviceDetached);
    EXPECT_TRUE(logs.waitFor("Coinbox not attached"));
    EXPECT_EQ(registerJson(), before);

    setPeripheral(Type::coinbox, 0, 0x00, peripheralId(0x61));
    fullPass();
    EXPECT_EQ(configure(), Common::Success);
}

// ---- Success and the board side ------------------------------------------------------------

TEST_F(ConfigureRegister, ReplacesTheRegisterResetsBothChainsAndOnlyTheDevicesInNeed)
{
    startEngine();
    chainOneTransaction();
    coinRegister->setTampered(1, Common::RegisterRestore);
    board.withState([](BoardEmu::BoardState& s) { s.peripheral(5, 0).tamper = 1; });
    board.setPeripheralFault(1, 0, 0x80);   // the validator in error, no reset clears it
    fullPass();
    logs.clear();
    emulator.clearReceived();

    EXPECT_EQ(configure(), Common::Success);

    EXPECT_EQ(coinRegister->getCarouselCount(0), 11u);
    EXPECT_EQ(coinRegister->getCarouselCount(1), 12u);
    EXPECT_EQ(coinRegister->getVirtualEscrow(), PositionMap({{0, 1}}));
    EXPECT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 2}}));
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 3u);
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_FALSE(coinRegister->hasActiveTransaction());

    EXPECT_EQ(emulator.executions(Mgmt, MgmtTransactionReset), 1u);
    EXPECT_EQ(board.chainHead(), Common::MD5::Digest {});
    EXPECT_EQ(headFile(), "");
    EXPECT_EQ(EngineTestAccess::blockchain(*engine).getHead(), Common::MD5::Digest {});

    for (const char* device : {"carousel[0]", "carousel[1]", "hopper[0]", "hopper[1]", "escrow[0]", "coinbox[0]",
                               "antipin[0]", "validator[0]"}) {
        EXPECT_EQ(logs.count(std::string(" - Checking if ") + device + " requires reset"), 1u) << device;
    }
    EXPECT_EQ(peripheralResets(), (std::vector<std::pair<uint8_t, uint8_t>> {{5, 0}, {1, 0}}));
}

TEST_F(ConfigureRegister, RefusedBoardResetIsReturnedAndHeadStays)
{
    startEngine();
    chainOneTransaction();
    const std::string head = headFile();
    board.forceCode(Mgmt, MgmtTransactionReset, 0x80, 1);

    EXPECT_EQ(configure(), Common::General);
    EXPECT_EQ(headFile(), head);
    EXPECT_NE(EngineTestAccess::blockchain(*engine).getHead(), Common::MD5::Digest {});
    EXPECT_EQ(coinRegister->getCarouselCount(0), 11u) << "the register was replaced";
}

TEST_F(ConfigureRegister, RefusedValidatorResetIsReturnedAfterTheRegisterWasReplaced)
{
    startEngine();
    board.setPeripheralStatus(1, 0, 0x80);
    board.refusePeripheralReset(1, 0, 0x82);
    fullPass();

    EXPECT_EQ(configure(), Common::Device);
    EXPECT_EQ(coinRegister->getCarouselCount(0), 11u);
    EXPECT_EQ(board.chainHead(), Common::MD5::Digest {});
}

}  // namespace
}  // namespace EngineTest
