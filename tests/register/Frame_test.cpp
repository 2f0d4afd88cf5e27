// The operation frame: one commit per outermost operation, signals after the
// lock is released, and bookings from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RegisterFixture.h"

using namespace RegisterTest;
using Data = Register::Base::Data;
using Changes = Register::Base::Changes;

namespace {

// Runs f on its own thread and fails (and ends the run) when it does not
// return within the time, so that a deadlock shows as a failure.
template <typename F>
void returnsWithin(std::chrono::seconds limit, F&& f)
{
    auto done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return: the register's lock is held";
        std::_Exit(1);
    }
    done.get();
}

// A store that records every commit, and whose tamper raises keep a log of
// their own only when the flag went from clear to set.
class RecordingStore : public Register::InMemory
{
public:
    RecordingStore()
        : Register::InMemory(registerLayout())
    {
    }

    void setTampered(uint64_t codeLocation, Common::TamperedReason reason) override
    {
        operation([&] {
            if (raiseTampered(codeLocation, reason))
                tamperLog.push_back(Common::toStr(reason));
        });
    }

    // Books a coin and changes the configuration in one operation.
    void bookAndConfigure()
    {
        operation([&] {
            setTampered(1, Common::DeviceTimeout);
            configureHopper(0, 200, 4);
            tamperSeenInside = isTampered();
        });
    }

    std::vector<Changes> commits;
    std::vector<std::string> tamperLog;
    bool failNextCommit = false;
    bool tamperSeenInside = false;

protected:
    void commitChanges(const Changes& changed) override
    {
        commits.push_back(changed);
        // A store whose write fails raises the flag from here; that raise
        // joins the ending operation and comes back in one more commit.
        if (failNextCommit) {
            failNextCommit = false;
            raiseTampered(0, Common::RegisterStore);
        }
    }
};

} // namespace

TEST(RegisterFrame, OneCommitPerOutermostOperationWithEverythingItChanged)
{
    RecordingStore reg;
    ASSERT_EQ(reg.configure({{0, 50}}, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    reg.commits.clear();

    reg.userToCarousel(0); // overflows into the coin box
    reg.deviceRemove(someId(1), Type::carousel, 1);
    reg.deviceRemove(someId(1), Type::validator, 0);
    reg.toJson();
    reg.isCoinboxFull();
    EXPECT_EQ(reg.configure({{0, 51}}, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::IllegalCount);
    EXPECT_FALSE(reg.actionPop());
    reg.transactionStart(5);

    EXPECT_EQ(reg.commits, (std::vector<Changes> {
                               {Data::carousels, Data::coinbox},
                               {Data::carousels, Data::virtualEscrow, Data::state},
                               {Data::transaction},
                           }));
}

TEST(RegisterFrame, TamperRaiseIsRecordedOnlyWhenTheFlagGoesUp)
{
    RecordingStore reg;
    reg.setTampered(7, Common::BlockchainStore);
    reg.setTampered(8, Common::DeviceTimeout);
    reg.setTamperedPeripheral(Common::BoardPeripheral, Type::hopper, 0, 0x80, "x");
    EXPECT_EQ(reg.tamperLog, (std::vector<std::string> {"BlockchainStore"}));
    EXPECT_EQ(reg.commits, (std::vector<Changes> {{Data::transaction}}));
    reg.clearTampered();
    reg.clearTampered();
    EXPECT_EQ(reg.commits.size(), 2u);
}

TEST(RegisterFrame, ChangesMadeWhileCommittingComeInAFurtherCommit)
{
    RecordingStore reg;
    int tamperSignals = 0;
    reg.tamperChanged.connect([&] { ++tamperSignals; });
    reg.failNextCommit = true;
    reg.escrowToUser();
    EXPECT_EQ(reg.commits, (std::vector<Changes> {{Data::physicalEscrow}, {Data::transaction}}));
    EXPECT_TRUE(reg.isTampered());
    EXPECT_EQ(tamperSignals, 1);
    EXPECT_TRUE(reg.tamperLog.empty()) << "the store's own raise is no tamper event";
}

TEST(RegisterFrame, SignalsOfNestedCallsComeInOrderAfterTheOperation)
{
    RecordingStore reg;
    std::vector<std::string> order;
    reg.tamperChanged.connect([&] {
        // The whole operation is done before the first signal goes out.
        order.push_back(reg.isConfiguredHopper(0) ? "tamper after the hopper" : "tamper too early");
    });
    reg.configurationChanged.connect([&] { order.push_back("configuration"); });
    reg.bookAndConfigure();
    EXPECT_TRUE(reg.tamperSeenInside);
    EXPECT_EQ(order, (std::vector<std::string> {"tamper after the hopper", "configuration"}));
    EXPECT_EQ(reg.commits, (std::vector<Changes> {{Data::transaction, Data::hoppers, Data::state}}));
}

TEST(RegisterFrame, SlotMayWaitForAThreadThatUsesTheRegister)
{
    Register::InMemory reg(registerLayout());
    std::string seenByThread;
    reg.tamperChanged.connect([&] {
        std::thread reader([&] { seenByThread = reg.toJson().dump(); });
        reader.join();
    });
    reg.deviceAttached.connect([&](Id, Type, Position, bool) {
        std::thread booker([&] { reg.userToEscrow(2); });
        booker.join();
    });

    returnsWithin(std::chrono::seconds(20), [&] { reg.setTampered(167, Common::BlockchainInitFailed); });
    EXPECT_FALSE(seenByThread.empty());
    returnsWithin(std::chrono::seconds(20), [&] { reg.deviceAttach(someId(1), Type::hopper, 2); });
    EXPECT_EQ(reg.getPhysicalEscrow(), (StorageMap {{50, 1}}));
}

TEST(RegisterFrame, BookingsFromSeveralThreadsEndAsASerialRun)
{
    constexpr int coins = 300;
    const auto carouselCoins = [](Register::Interface& reg) {
        for (int i = 0; i < coins; ++i)
            reg.userToCarousel(0);
    };
    const auto escrowCoins = [](Register::Interface& reg) {
        for (int i = 0; i < coins; ++i) {
            reg.userToEscrow(i % 2 ? 1 : 2);
            if (i % 10 == 9)
                reg.escrowToCoinbox();
        }
    };
    const auto heldCoins = [](Register::Interface& reg) {
        for (int i = 0; i < 40; ++i)
            reg.userToVirtualEscrow(1);
    };
    const auto actions = [](Register::Interface& reg) {
        for (int i = 0; i < coins; ++i)
            reg.actionPush(Action());
    };

    Register::InMemory serial(registerLayout());
    carouselCoins(serial);
    escrowCoins(serial);
    heldCoins(serial);
    actions(serial);

    Register::InMemory reg(registerLayout());
    std::atomic<bool> writing {true};
    std::atomic<int> views {0};
    std::thread reader([&] {
        while (writing) {
            const auto view = reg.toJson();
            // A coin is either in the carousel or diverted to the coin box,
            // never in both or neither, whatever runs beside it.
            const uint64_t carousel = view["carousel"]["0"];
            EXPECT_LE(carousel, 50u);
            reg.transactionToJson();
            reg.getActions();
            reg.getTotalEscrow();
            reg.isCoinboxFull();
            ++views;
        }
    });
    std::vector<std::thread> writers;
    writers.emplace_back([&] { carouselCoins(reg); });
    writers.emplace_back([&] { escrowCoins(reg); });
    writers.emplace_back([&] { heldCoins(reg); });
    writers.emplace_back([&] { actions(reg); });
    for (auto& writer : writers)
        writer.join();
    writing = false;
    reader.join();

    EXPECT_GT(views.load(), 0);
    EXPECT_EQ(reg.toJson(), serial.toJson());
    EXPECT_EQ(reg.transactionToJson(), serial.transactionToJson());
    EXPECT_EQ(reg.toJson()["coinbox"], (nlohmann::json {{"200", coins / 2 + coins - 50}, {"50", coins / 2}}));
}
