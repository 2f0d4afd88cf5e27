// The register's data, its queries, the coin movements and the overflow check.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "RegisterFixture.h"

using namespace RegisterTest;

namespace {

// The largest count; a book that would pass it stays there, and the register logs "exceeds the
// largest count".
constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();

// The six count maps and the overflow mark; the defaults are a fresh
// register over the register layout.
struct Books
{
    // In this layout, coins at position 0 are worth 200 and coins at position 1 are worth 50, as
    // the escrow rows below show.
    PositionMap carousels {{0, 0}, {1, 0}};
    PositionMap virtualEscrow {{0, 0}, {1, 0}};
    // The hopper map starts empty, even though the layout has hoppers 0 to 2.
    PositionMap hoppers;
    StorageMap physical;
    StorageMap coinbox;
    StorageMap lost;
    // Whether the last input was diverted from a full carousel. It is compared too, so every
    // movement row also checks that the mark stays clear.
    bool overflow = false;
};

// Takes a snapshot of every book through the public getters, so a single comparison covers all six
// maps and the mark.
Books read(const Register::Base& reg)
{
    Books books;
    books.carousels = reg.getCarousels();
    books.virtualEscrow = reg.getVirtualEscrow();
    books.hoppers = reg.getHopperCount();
    books.physical = reg.getPhysicalEscrow();
    books.coinbox = reg.getCoinbox();
    books.lost = reg.getLost();
    books.overflow = reg.lastInputHadOverflow();
    return books;
}

// Carousels go through configure so that they keep the layout's positions.
void write(Register::Base& reg, const Books& books)
{
    ASSERT_EQ(reg.configure(books.carousels, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    // The other maps are set directly. The overflow mark is not written, so each row starts with
    // the mark of a fresh register.
    reg.setVirtualEscrowCount(books.virtualEscrow);
    reg.setHopperCount(books.hoppers);
    reg.setPhysicalEscrowCount(books.physical);
    reg.setCoinboxCount(books.coinbox);
    reg.setLostCount(books.lost);
}

// Compares one field at a time, so a failure names the map that differs.
void expectBooks(const Books& actual, const Books& expected)
{
    EXPECT_EQ(actual.carousels, expected.carousels) << "carousels";
    EXPECT_EQ(actual.virtualEscrow, expected.virtualEscrow) << "virtual escrow";
    EXPECT_EQ(actual.hoppers, expected.hoppers) << "hoppers";
    EXPECT_EQ(actual.physical, expected.physical) << "physical escrow";
    EXPECT_EQ(actual.coinbox, expected.coinbox) << "coin box";
    EXPECT_EQ(actual.lost, expected.lost) << "lost";
    EXPECT_EQ(actual.overflow, expected.overflow) << "overflow mark";
}

// Starts from the fresh-register defaults and applies one change, so a row only spells out the
// maps it moves; every other map must still read as fresh.
Books with(std::function<void(Books&)> change)
{
    Books books;
    change(books);
    return books;
}

// One table row: prepare the register, write the before books, run the call, then check the after
// books and the logged line.
struct Movement
{
    std::string name;
    std::function<void(Register::Base&)> prepare; // hoppers to configure and the like
    Books before;
    std::function<void(Register::Base&)> call;
    Books after;
    // Empty means the call must log nothing with the "[Base]" prefix.
    std::string line; // a line the call logs, if any
};

} // namespace

TEST(RegisterBooks, FreshRegisterHoldsTheLayoutsPositions)
{
    Register::InMemory reg(registerLayout());
    expectBooks(read(reg), Books {});
    // The layout's three hoppers exist, but none is configured yet.
    EXPECT_EQ(reg.getHoppersConfigured(), (std::map<Position, bool> {{0, false}, {1, false}, {2, false}}));
    EXPECT_FALSE(reg.isTampered());
    EXPECT_FALSE(reg.hasActiveTransaction());
    EXPECT_EQ(reg.getLastTransactionId(), 0u);
    EXPECT_EQ(reg.getLastTransactionState().value(), 0u);
    EXPECT_TRUE(reg.getHopperChannels().empty());
    EXPECT_EQ(reg.getHopperReinstallTime(), 0);
    EXPECT_EQ(reg.getActionCount(), 0u);
    EXPECT_FALSE(reg.hasActions());
    EXPECT_FALSE(reg.isLastActionInput());
    EXPECT_FALSE(reg.isLastActionDone());
    EXPECT_FALSE(reg.lastInputHadOverflow());
    EXPECT_EQ(reg.getCoinboxTotal(), 0u);
    EXPECT_TRUE(reg.carouselsHaveSpace());

    // Positions the layout lacks read as zero counts, unconfigured hoppers and an empty id, with
    // no error.
    for (Position unseen : {Position {2}, Position {7}, Position {255}}) {
        EXPECT_EQ(reg.getCarouselCount(unseen), 0u);
        EXPECT_EQ(reg.getHopperCount(unseen), 0u);
        EXPECT_FALSE(reg.isConfiguredHopper(unseen));
        EXPECT_EQ(reg.getCarouselId(unseen), Id {});
    }
    // Position 0 is in the layout but has no carousel id yet.
    EXPECT_EQ(reg.getCarouselId(0), Id {});

    // machineLayout has six carousel positions, 0 to 5, all starting at zero.
    Register::InMemory machine(machineLayout());
    EXPECT_EQ(machine.getCarousels(), (PositionMap {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
}

TEST(RegisterBooks, Movements)
{
    // Binds hopper 0 to coins worth 200, as the physical escrow in its rows shows.
    const auto bindHopper0 = [](Register::Base& reg) { reg.configureHopper(0, 200, 0); };
    const Id hopperId = someId(9);
    // For example, in the "above the entry" row, position 0 holds 2 coins and 3 are moved. The
    // virtual entry is dropped rather than going below zero, yet the escrow still gains 3 coins at
    // 200, and the shortfall is logged.
    const std::vector<Movement> table = {
        {"userToVirtualEscrow adds one", nullptr, {},
         [](Register::Base& r) { r.userToVirtualEscrow(1); },
         with([](Books& b) { b.virtualEscrow = {{0, 0}, {1, 1}}; }), ""},
        {"userToVirtualEscrow creates an entry", nullptr, with([](Books& b) { b.virtualEscrow = {}; }),
         [](Register::Base& r) { r.userToVirtualEscrow(1); },
         with([](Books& b) { b.virtualEscrow = {{1, 1}}; }), ""},
        {"userToVirtualEscrow stops at the largest count", nullptr,
         with([](Books& b) { b.virtualEscrow = {{0, largest}}; }),
         [](Register::Base& r) { r.userToVirtualEscrow(0); },
         with([](Books& b) { b.virtualEscrow = {{0, largest}}; }), "exceeds the largest count"},
        {"userToCarousel adds one, no check in the base", nullptr,
         with([](Books& b) { b.carousels = {{0, 50}, {1, 0}}; }),
         [](Register::Base& r) { r.userToCarousel(0); },
         with([](Books& b) { b.carousels = {{0, 51}, {1, 0}}; }), ""},
        {"virtualEscrowToCarousel moves all and empties", nullptr,
         with([](Books& b) { b.carousels = {{0, 10}, {1, 4}}; b.virtualEscrow = {{0, 2}, {1, 0}}; }),
         [](Register::Base& r) { r.virtualEscrowToCarousel(); },
         with([](Books& b) { b.carousels = {{0, 12}, {1, 4}}; b.virtualEscrow = {}; }), ""},
        {"virtualEscrowToEscrow {1: 1} minus 1 gives {}", nullptr, with([](Books& b) { b.virtualEscrow = {{1, 1}}; }),
         [](Register::Base& r) { r.virtualEscrowToEscrow(1, 1); },
         with([](Books& b) { b.virtualEscrow = {}; b.physical = {{50, 1}}; }), ""},
        {"virtualEscrowToEscrow keeps the rest", nullptr, with([](Books& b) { b.virtualEscrow = {{0, 3}}; }),
         [](Register::Base& r) { r.virtualEscrowToEscrow(0, 1); },
         with([](Books& b) { b.virtualEscrow = {{0, 2}}; b.physical = {{200, 1}}; }), ""},
        {"virtualEscrowToEscrow above the entry drops it, escrow gets n", nullptr,
         with([](Books& b) { b.virtualEscrow = {{0, 2}, {1, 4}}; }),
         [](Register::Base& r) { r.virtualEscrowToEscrow(0, 3); },
         with([](Books& b) { b.virtualEscrow = {{1, 4}}; b.physical = {{200, 3}}; }),
         "virtualEscrowToEscrow: position 0 holds 2 coins in the virtual escrow, 3 moved"},
        {"virtualEscrowToEscrow without entry, escrow gets n", nullptr,
         with([](Books& b) { b.virtualEscrow = {{0, 1}}; }),
         [](Register::Base& r) { r.virtualEscrowToEscrow(1, 2); },
         with([](Books& b) { b.virtualEscrow = {{0, 1}}; b.physical = {{50, 2}}; }),
         "virtualEscrowToEscrow: position 1 holds 0 coins in the virtual escrow, 2 moved"},
        {"carouselToEscrow stops at zero, escrow gets n", nullptr,
         with([](Books& b) { b.carousels = {{0, 3}, {1, 0}}; }),
         [](Register::Base& r) { r.carouselToEscrow(0, 5); },
         with([](Books& b) { b.physical = {{200, 5}}; }), ""},
        {"carouselToEscrow of a position the layout lacks books the count side", nullptr, {},
         [](Register::Base& r) { r.carouselToEscrow(7, 2); },
         with([](Books& b) { b.carousels = {{0, 0}, {1, 0}, {7, 0}}; }),
         "carouselToEscrow: position 7 has no coin value, only the count side of 2 coins is booked"},
        {"hopperToEscrow stops at zero, escrow gets n", bindHopper0, with([](Books& b) { b.hoppers = {{0, 2}}; }),
         [](Register::Base& r) { r.hopperToEscrow(0, 5); },
         with([](Books& b) { b.hoppers = {{0, 0}}; b.physical = {{200, 5}}; }), ""},
        {"hopperToEscrow of a hopper removed mid-flow takes the cached value",
         [hopperId](Register::Base& r) {
             // Hopper 1 is configured with value 50 and then removed. The value stays cached, so
             // moving 2 coins out books {50: 2}, while the count stays at zero.
             r.configureHopper(1, 50, 5);
             r.hopperRemoved(hopperId, 1);
         },
         with([](Books& b) { b.hoppers = {{1, 0}}; }),
         [](Register::Base& r) { r.hopperToEscrow(1, 2); },
         with([](Books& b) { b.hoppers = {{1, 0}}; b.physical = {{50, 2}}; }), ""},
        {"hopperToEscrow of an unbound hopper books the count side", nullptr,
         with([](Books& b) { b.hoppers = {{2, 4}}; }),
         [](Register::Base& r) { r.hopperToEscrow(2, 1); },
         with([](Books& b) { b.hoppers = {{2, 3}}; }),
         "hopperToEscrow: position 2 has no coin value, only the count side of 1 coins is booked"},
        {"escrowToCoinbox adds per value and empties", nullptr,
         with([](Books& b) { b.physical = {{200, 2}, {50, 1}}; b.coinbox = {{200, 1}}; }),
         [](Register::Base& r) { r.escrowToCoinbox(); },
         with([](Books& b) { b.coinbox = {{200, 3}, {50, 1}}; }), ""},
        {"escrowToCoinbox stops at the largest count", nullptr,
         with([](Books& b) { b.physical = {{200, 2}}; b.coinbox = {{200, largest - 1}}; }),
         [](Register::Base& r) { r.escrowToCoinbox(); },
         with([](Books& b) { b.coinbox = {{200, largest}}; }), "exceeds the largest count"},
        {"escrowToUser empties the escrow", nullptr, with([](Books& b) { b.physical = {{50, 2}}; }),
         [](Register::Base& r) { r.escrowToUser(); }, {}, ""},
        {"escrowToUser of an empty escrow changes nothing", nullptr, {},
         [](Register::Base& r) { r.escrowToUser(); }, {}, ""},
        {"escrowLost accumulates", nullptr, with([](Books& b) { b.physical = {{50, 2}}; }),
         [](Register::Base& r) {
             // Lost accumulates over both calls: 2 coins, then 3 more worth 50, give {50: 5}, and
             // the escrow ends up empty.
             r.escrowLost();
             r.setPhysicalEscrowCount({{50, 3}});
             r.escrowLost();
         },
         with([](Books& b) { b.lost = {{50, 5}}; }), ""},
        {"userToEscrow: channels of one value share the entry", nullptr, {},
         [](Register::Base& r) {
             // Channels 1, 3 and 5 carry value 200 and channel 2 carries 50, so these four inputs
             // give {200: 3, 50: 1}.
             r.userToEscrow(1);
             r.userToEscrow(3);
             r.userToEscrow(5);
             r.userToEscrow(2);
         },
         with([](Books& b) { b.physical = {{200, 3}, {50, 1}}; }), ""},
        {"userToEscrow of a channel without value books nothing", nullptr, {},
         [](Register::Base& r) { r.userToEscrow(4); }, {},
         "userToEscrow: channel 4 has no coin value, 1 coin not booked"},
        {"carouselToLost adds n to lost, the carousel stops at zero", nullptr,
         with([](Books& b) { b.carousels = {{0, 1}, {1, 6}}; b.lost = {{200, 1}}; }),
         [](Register::Base& r) { r.carouselToLost({{0, 4}, {1, 2}}); },
         with([](Books& b) { b.carousels = {{0, 0}, {1, 4}}; b.lost = {{200, 5}, {50, 2}}; }), ""},
        {"carouselToLost of a position the layout lacks books the count side", nullptr, {},
         [](Register::Base& r) { r.carouselToLost({{9, 1}}); },
         with([](Books& b) { b.carousels = {{0, 0}, {1, 0}, {9, 0}}; }),
         "carouselToLost: position 9 has no coin value, only the count side of 1 coins is booked"},
        {"hopperToLost", bindHopper0, with([](Books& b) { b.hoppers = {{0, 5}}; }),
         [](Register::Base& r) { r.hopperToLost({{0, 3}}); },
         with([](Books& b) { b.hoppers = {{0, 2}}; b.lost = {{200, 3}}; }), ""},
        {"hopperToLost creates the hopper entry", bindHopper0, with([](Books& b) { b.hoppers = {}; }),
         [](Register::Base& r) { r.hopperToLost({{0, 1}}); },
         with([](Books& b) { b.hoppers = {{0, 0}}; b.lost = {{200, 1}}; }), ""},
    };

    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh Base register named "Base", so its log lines carry the "[Base]"
        // prefix that the check below looks for.
        Register::Base reg(registerLayout(), "Base");
        if (row.prepare)
            row.prepare(reg);
        write(reg, row.before);
        // Only the call is captured, so lines logged while preparing or writing the books don't
        // count.
        const std::string out = captured([&] { row.call(reg); });
        expectBooks(read(reg), row.after);
        if (!row.line.empty())
            EXPECT_TRUE(contains(out, row.line)) << out;
        else
            EXPECT_FALSE(contains(out, "[Base]")) << out;
    }
}

TEST(RegisterBooks, OverflowDivertsTheFiftyFirstCoinToTheCoinbox)
{
    Register::InMemory reg(registerLayout());
    ASSERT_EQ(reg.configure({{0, 49}}, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);

    // A carousel holds 50 coins: going from 49 to 50 is accepted without a mark.
    std::string out = captured([&] { reg.userToCarousel(0); });
    EXPECT_EQ(reg.getCarouselCount(0), 50u);
    EXPECT_FALSE(reg.lastInputHadOverflow());
    EXPECT_FALSE(contains(out, "Carousel Overflow Detected"));

    // The 51st coin is diverted to the coin box at position 0's value, 200, the carousel stays at
    // 50, and the mark is set.
    out = captured([&] { reg.userToCarousel(0); });
    EXPECT_EQ(reg.getCarouselCount(0), 50u);
    EXPECT_EQ(reg.getCoinbox(), (StorageMap {{200, 1}}));
    EXPECT_TRUE(reg.lastInputHadOverflow());
    EXPECT_TRUE(contains(out, "[InMemory] Carousel Overflow Detected")) << out;

    // Any later input clears the mark.
    reg.userToEscrow(2);
    EXPECT_FALSE(reg.lastInputHadOverflow());
}

TEST(RegisterBooks, OverflowCheckAloneReturnsWhetherItDiverted)
{
    Register::Base reg(registerLayout(), "Base");
    ASSERT_EQ(reg.configure({{1, 49}}, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    // The Base register books without a check, so the count reaches 51 on the second coin.
    reg.userToCarousel(1);
    EXPECT_FALSE(reg.carouselHadOverflow(1));
    reg.userToCarousel(1);
    EXPECT_EQ(reg.getCarouselCount(1), 51u) << "the base books without a check";
    // The check moves the surplus coin to the coin box at position 1's value, 50, returns true and
    // sets the mark.
    EXPECT_TRUE(reg.carouselHadOverflow(1));
    EXPECT_EQ(reg.getCarouselCount(1), 50u);
    EXPECT_EQ(reg.getCoinbox(), (StorageMap {{50, 1}}));
    EXPECT_TRUE(reg.lastInputHadOverflow());
    // A check with nothing to divert returns false and clears the mark.
    EXPECT_FALSE(reg.carouselHadOverflow(1));
    EXPECT_FALSE(reg.lastInputHadOverflow());
}

TEST(RegisterBooks, OverflowCountsTheVirtualEscrow)
{
    Register::InMemory reg(registerLayout());
    ASSERT_EQ(reg.configure({{0, 45}}, {}, {{0, 5}}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    // The check counts the carousel and its virtual escrow together: 45 + 6 = 51 > 50. One coin
    // leaves the carousel (45 to 44) for the coin box, while the virtual escrow keeps 6.
    reg.userToVirtualEscrow(0);
    EXPECT_EQ(reg.getVirtualEscrow(), (PositionMap {{0, 6}, {1, 0}}));
    EXPECT_EQ(reg.getCarouselCount(0), 44u);
    EXPECT_EQ(reg.getCoinbox(), (StorageMap {{200, 1}}));
    EXPECT_TRUE(reg.lastInputHadOverflow());
}

TEST(RegisterBooks, OverflowOfAnEmptyCarouselTakesTheCoinFromItsVirtualEscrow)
{
    Register::InMemory reg(registerLayout());
    ASSERT_EQ(reg.configure({}, {}, {{0, 50}}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    // With the carousel empty, the diverted coin comes out of the virtual escrow, so 50 + 1 goes
    // back to 50.
    const std::string out = captured([&] { reg.userToVirtualEscrow(0); });
    EXPECT_EQ(reg.getCarouselCount(0), 0u);
    EXPECT_EQ(reg.getVirtualEscrow(), (PositionMap {{0, 50}, {1, 0}}));
    EXPECT_EQ(reg.getCoinbox(), (StorageMap {{200, 1}}));
    EXPECT_TRUE(contains(out, "carousel 0 is empty, the diverted coin leaves its virtual escrow")) << out;
}

TEST(RegisterBooks, OverflowSumDoesNotWrap)
{
    Register::Base reg(registerLayout(), "Base");
    reg.setCarouselCount({{0, largest}, {1, 0}});
    reg.setVirtualEscrowCount({{0, 1}});
    // The sum largest + 1 must not wrap to a small value: it counts as over capacity, and one coin
    // comes off the carousel.
    EXPECT_TRUE(reg.carouselHadOverflow(0));
    EXPECT_EQ(reg.getCarouselCount(0), largest - 1);
}

TEST(RegisterBooks, CoinboxFullAboveCapacityLessEscrow)
{
    Register::InMemory reg(registerLayout());
    // With this layout, 450 coins are not full and 451 (400 + 51) are; the total sums all values.
    reg.setCoinboxCount({{200, 400}, {50, 50}});
    EXPECT_FALSE(reg.isCoinboxFull());
    reg.setCoinboxCount({{200, 400}, {50, 51}});
    EXPECT_TRUE(reg.isCoinboxFull());
    EXPECT_EQ(reg.getCoinboxTotal(), 451u);
}

TEST(RegisterBooks, CoinboxFullIsFrozenWhileATransactionIsActive)
{
    Register::InMemory reg(registerLayout());
    Register::InMemory other(registerLayout());
    reg.setCoinboxCount({{200, 450}});
    other.setCoinboxCount({{200, 451}});
    EXPECT_FALSE(reg.isCoinboxFull());
    EXPECT_TRUE(other.isCoinboxFull());

    // From the start on, each register gives the answer it last gave, whatever the counts become.
    reg.transactionStart(1);
    other.transactionStart(2);
    reg.setCoinboxCount({{200, 499}});
    other.setCoinboxCount({});
    EXPECT_FALSE(reg.isCoinboxFull()) << "each register keeps its own last answer";
    EXPECT_TRUE(other.isCoinboxFull());

    // States 0x03 and 0x05 are not active (see the test below), so the answers follow the counts
    // again: 499 is full and an empty box is not.
    reg.transactionStateSet(State(0x03));
    other.transactionStateSet(State(0x05));
    EXPECT_TRUE(reg.isCoinboxFull());
    EXPECT_FALSE(other.isCoinboxFull());
}

TEST(RegisterBooks, CoinboxSmallerThanEscrowIsAlwaysFull)
{
    std::string out;
    // The warning is logged while the register is built, so the construction is inside the
    // capture.
    out = captured([&] {
        Register::InMemory reg(smallCoinboxLayout());
        EXPECT_TRUE(reg.isCoinboxFull());
    });
    EXPECT_TRUE(contains(out, "Coin box capacity (30) is below the escrow capacity (50)")) << out;
}

TEST(RegisterBooks, ActiveTransactionNeedsActiveWithoutStopOrFinished)
{
    Register::InMemory reg(registerLayout());
    // Bit 0x01 makes a transaction active; 0x02 or 0x04 next to it cancels that, while 0x40 and
    // 0x80 do not.
    for (auto [bits, active] : std::vector<std::pair<uint8_t, bool>> {
             {0x00, false}, {0x01, true}, {0x03, false}, {0x05, false}, {0x41, true}, {0x81, true}}) {
        reg.transactionStateSet(State(bits));
        EXPECT_EQ(reg.hasActiveTransaction(), active) << int(bits);
    }
}

TEST(RegisterBooks, TotalEscrowAndCarouselSpaceSkipPositionsTheLayoutLacks)
{
    Register::InMemory reg(registerLayout());
    reg.setPhysicalEscrowCount({{200, 1}});
    reg.setVirtualEscrowCount({{0, 2}, {1, 0}, {7, 9}});
    // Virtual counts are added at each layout position's value: 1 + 2 gives 3 at 200, position 1
    // adds 0 at 50, and the 9 coins at position 7 are skipped.
    EXPECT_EQ(reg.getTotalEscrow(), (StorageMap {{200, 3}, {50, 0}}));

    // The 1000 coins at position 7 are ignored, so there is still space; once position 1 reaches
    // 50, there is none.
    reg.setCarouselCount({{0, 49}, {1, 0}, {7, 1000}});
    EXPECT_TRUE(reg.carouselsHaveSpace());
    reg.setCarouselCount({{0, 49}, {1, 50}});
    EXPECT_FALSE(reg.carouselsHaveSpace());
}
