// Peripheral changes with the hopper cache, configuration and the JSON views.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "RegisterFixture.h"

using namespace RegisterTest;

namespace {

// A register whose hopper-cache clock the test moves.
class ClockedRegister : public Register::InMemory
{
public:
    // The constructor uses the same layout as the other tests. In that layout, carousel positions
    // are 0 and 1, hoppers are 0 to 2 holding up to 100 coins, and coin values are 200 and 50.
    ClockedRegister()
        : Register::InMemory(registerLayout())
    {
    }

    // The hopper cache compares reinstall times against this override. A case ages a removed
    // hopper by adding to clock instead of waiting.
    TimePoint now() const override { return clock; }

    using Register::Base::getHopperCache;

    // The clock starts at a fixed nonzero offset. Each case adds its away time to it between the
    // removal and the reattachment.
    TimePoint clock {std::chrono::seconds(1000000)};
};

// Collects every removal, attachment and configuration signal of one register, in emission order,
// so a test can compare exact event sequences.
struct Recorder
{
    explicit Recorder(Register::Interface& reg)
    {
        // Each slot appends to this Recorder's vectors, so entries keep the order in which the
        // register emits the signals.
        reg.deviceRemoved.connect([this](Id id, Type type, Position position) {
            removed.emplace_back(id, type, position);
        });
        // restored is true only when an attached hopper got its cached count back; every other
        // attachment here records false.
        reg.deviceAttached.connect([this](Id id, Type type, Position position, bool restored) {
            attached.emplace_back(id, type, position, restored);
        });
        // ConfigureHopper and Configure expect one increment per successful configuration and none
        // for any refused request.
        reg.configurationChanged.connect([this] { ++configured; });
    }

    std::vector<std::tuple<Id, Type, Position>> removed;
    std::vector<std::tuple<Id, Type, Position, bool>> attached;
    int configured = 0;
};

} // namespace

// Validator events touch no books. Coin box removal and reattachment empty the coin box, and the
// attachment reports restored as false.
TEST(RegisterDevices, PeripheralChangesPerType)
{
    Register::InMemory reg(registerLayout());
    Recorder seen(reg);
    const Id id = someId(1);
    reg.setCoinboxCount({{200, 4}});
    // This snapshot holds four 200 coins in the coin box, so the later comparison proves the
    // validator events change no count.
    const auto view = reg.toJson();

    // Attaching a validator emits no deviceAttached signal at all; only its removal is signalled.
    reg.deviceAttach(id, Type::validator, 0);
    EXPECT_TRUE(seen.attached.empty());
    EXPECT_TRUE(seen.removed.empty());
    reg.deviceRemove(id, Type::validator, 0);
    EXPECT_EQ(seen.removed, (decltype(seen.removed) {{id, Type::validator, 0}}));
    EXPECT_TRUE(seen.attached.empty());
    // The JSON view is byte-equal to the snapshot, so the validator removal changed no count.
    EXPECT_EQ(reg.toJson(), view);

    // Removing the coin box drops its counts: {{200, 4}} becomes empty.
    reg.deviceRemove(id, Type::coinbox, 0);
    EXPECT_TRUE(reg.getCoinbox().empty());
    // A count set while the coin box is away is dropped again by the attachment, so the box always
    // comes back empty.
    reg.setCoinboxCount({{50, 1}});
    reg.deviceAttach(id, Type::coinbox, 0);
    EXPECT_TRUE(reg.getCoinbox().empty());
    EXPECT_EQ(seen.attached, (decltype(seen.attached) {{id, Type::coinbox, 0, false}}));
    // The two removals are the validator and the coin box.
    EXPECT_EQ(seen.removed.size(), 2u);
}

TEST(RegisterDevices, RemovedCarouselLosesCountVirtualEscrowAndId)
{
    Register::InMemory reg(registerLayout());
    Recorder seen(reg);
    const Id id = someId(2);
    // The arguments are, in order: carousels, hoppers, virtual escrow, physical escrow, coin box,
    // lost, transaction id, state and actions. Carousel 1 gets 40 coins, with 3 of them held in
    // virtual escrow.
    ASSERT_EQ(reg.configure({{1, 40}}, {}, {{1, 3}}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    ASSERT_EQ(reg.configureCarouselId(1, id), Common::ErrorCode::Success);
    EXPECT_EQ(reg.getCarouselId(1), id);

    reg.deviceRemove(id, Type::carousel, 1);
    EXPECT_EQ(reg.getCarouselCount(1), 0u);
    // Virtual escrow position 1 drops from 3 to 0. Position 0 shows as 0 because the map is padded
    // to the layout's positions.
    EXPECT_EQ(reg.getVirtualEscrow(), (PositionMap {{0, 0}, {1, 0}}));
    EXPECT_EQ(reg.getCarouselId(1), Id {});
    EXPECT_EQ(seen.removed, (decltype(seen.removed) {{id, Type::carousel, 1}}));

    // A position the layout lacks still loses its counts; no identifier is kept for it.
    reg.setCarouselCount({{0, 0}, {1, 0}, {7, 5}});
    // Binding an id is refused for a position the layout lacks, unlike the count set just before.
    EXPECT_EQ(reg.configureCarouselId(7, id), Common::ErrorCode::IllegalPosition);
    reg.deviceRemove(id, Type::carousel, 7);
    EXPECT_EQ(reg.getCarouselCount(7), 0u);

    // As with the coin box, a count of 9 set while the carousel is removed is cleared by its
    // attachment.
    reg.setCarouselCount({{0, 0}, {1, 9}});
    reg.deviceAttach(id, Type::carousel, 1);
    EXPECT_EQ(reg.getCarouselCount(1), 0u);
    EXPECT_EQ(seen.attached, (decltype(seen.attached) {{id, Type::carousel, 1, false}}));
}

// Each case configures hopper 1 (value 50, count 90), removes it, advances the clock and
// reattaches, then checks whether the cached state came back.
TEST(RegisterDevices, HopperCache)
{
    const Id id = someId(3);
    struct Case
    {
        std::string name;
        // Negative means no time limit. The window is inclusive: 30 seconds away restores, 31 does
        // not, and 0 seconds away with a limit of 0 still restores.
        int64_t reinstallSeconds;
        std::chrono::seconds away;
        // This is the id of the hopper that is attached again. A different id never restores and
        // logs no cache hit.
        Id comesBack;
        bool restored;
        // lines lists substrings the captured log must contain, and absent lists substrings it
        // must not contain.
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"in time", 30, std::chrono::seconds(10), id, true,
         {"[InMemory] Found hopper in cache", "[InMemory] Hopper attached in time"}, {"too late"}},
        {"just in time", 30, std::chrono::seconds(30), id, true, {"Hopper attached in time"}, {"too late"}},
        {"too late", 30, std::chrono::seconds(31), id, false,
         {"[InMemory] Found hopper in cache", "[InMemory] Hopper attached too late"}, {"in time"}},
        {"another hopper", 30, std::chrono::seconds(1), someId(4), false, {}, {"Found hopper in cache"}},
        {"negative time is without limit", -1, std::chrono::seconds(1000000), id, true, {"Hopper attached in time"},
         {}},
        {"reinstall time 0 and no time passed", 0, std::chrono::seconds(0), id, true, {"Hopper attached in time"},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockedRegister reg;
        Recorder seen(reg);
        reg.setHopperReinstallTime(c.reinstallSeconds);
        ASSERT_EQ(reg.configureHopper(1, 50, 90), Common::ErrorCode::Success); // binds channel 2

        // Removal moves the count of 90 and channel 2 into the cache, leaving position 1
        // unconfigured, unbound and at 0.
        reg.deviceRemove(id, Type::hopper, 1);
        EXPECT_EQ(reg.getHopperCount(1), 0u);
        EXPECT_FALSE(reg.isConfiguredHopper(1));
        EXPECT_EQ(reg.getHopperChannels().count(1), 0u);
        ASSERT_TRUE(reg.getHopperCache(1).has_value());
        EXPECT_EQ(reg.getHopperCache(1)->count, 90u);
        EXPECT_EQ(reg.getHopperCache(1)->channel, 2u);

        // For example, in "just in time" the clock goes from 1,000,000 to 1,000,030. That is
        // exactly the 30-second limit, so the hopper is still restored.
        reg.clock += c.away;
        const std::string out = captured([&] { reg.deviceAttach(c.comesBack, Type::hopper, 1); });
        for (const auto& line : c.lines)
            EXPECT_TRUE(contains(out, line)) << out;
        for (const auto& line : c.absent)
            EXPECT_FALSE(contains(out, line)) << out;

        // A restored hopper gets 90 back and its binding {1: 2}. Otherwise the position stays at 0
        // with no channel.
        EXPECT_EQ(reg.getHopperCount(1), c.restored ? 90u : 0u);
        EXPECT_EQ(reg.isConfiguredHopper(1), c.restored);
        EXPECT_EQ(reg.getHopperChannels(), c.restored ? (Register::Interface::HopperChannels {{1, 2}})
                                                      : Register::Interface::HopperChannels {});
        // The attachment consumes the cache entry whether it restored the hopper or rejected it.
        EXPECT_FALSE(reg.getHopperCache(1).has_value());
        ASSERT_EQ(seen.attached.size(), 1u);
        EXPECT_EQ(seen.attached[0], std::make_tuple(c.comesBack, Type::hopper, Position {1}, c.restored));
        EXPECT_EQ(seen.removed.size(), 1u);
    }
}

// A second removal at a position no longer configured must not overwrite the cache. The first
// hopper's id and its count of 7 survive and are restored.
TEST(RegisterDevices, UnconfiguredHopperLeavesTheCacheAlone)
{
    ClockedRegister reg;
    // -1 lifts the time limit, so this test never advances the clock.
    reg.setHopperReinstallTime(-1);
    ASSERT_EQ(reg.configureHopper(0, 200, 7), Common::ErrorCode::Success);
    reg.hopperRemoved(someId(5), 0);
    reg.hopperRemoved(someId(6), 0); // no longer configured: the first hopper stays cached
    ASSERT_TRUE(reg.getHopperCache(0).has_value());
    EXPECT_EQ(reg.getHopperCache(0)->id, someId(5));
    reg.hopperAttached(someId(5), 0);
    EXPECT_EQ(reg.getHopperCount(0), 7u);
}

// Refusals are checked in this order: position, value, count. Each one logs its reason and emits
// no configurationChanged.
TEST(RegisterConfiguration, ConfigureHopper)
{
    Register::InMemory reg(registerLayout());
    Recorder seen(reg);
    // Position 3 is outside hoppers 0 to 2; the register view lists "0", "1" and "2".
    std::string out = captured([&] { EXPECT_EQ(reg.configureHopper(3, 200, 50), Common::ErrorCode::IllegalPosition); });
    EXPECT_TRUE(contains(out, "Configure Hopper: invalid position (3)")) << out;
    // 7 is not a coin value of the layout, so the value is refused before the count is looked at.
    out = captured([&] { EXPECT_EQ(reg.configureHopper(0, 7, 50), Common::ErrorCode::IllegalValue); });
    EXPECT_TRUE(contains(out, "Configure Hopper: invalid value (7)")) << out;
    // Hopper 0 holds 100 coins: one more is refused as register/set refuses it.
    out = captured([&] { EXPECT_EQ(reg.configureHopper(0, 200, 101), Common::ErrorCode::IllegalCount); });
    EXPECT_TRUE(contains(out, "Configure Hopper: invalid count (requested=101, capacity=100)")) << out;
    EXPECT_EQ(seen.configured, 0);
    EXPECT_FALSE(reg.isConfiguredHopper(0));
    EXPECT_EQ(reg.getHopperChannels(), Register::Interface::HopperChannels {});

    out = captured([&] { EXPECT_EQ(reg.configureHopper(0, 200, 100), Common::ErrorCode::Success); });
    // Value 200 binds channel 1 here; HopperCache shows value 50 binding channel 2.
    EXPECT_TRUE(contains(out, "Configuring hopper (value=200, channel=1, level=100)")) << out;
    EXPECT_EQ(reg.getHopperChannels(), (Register::Interface::HopperChannels {{0, 1}}));
    EXPECT_EQ(reg.getHopperCount(0), 100u);
    EXPECT_TRUE(reg.isConfiguredHopper(0));
    EXPECT_EQ(seen.configured, 1);

    // A configured hopper keeps its count and channel when a later count is refused.
    EXPECT_EQ(reg.configureHopper(0, 50, 101), Common::ErrorCode::IllegalCount);
    // The refused request leaves the earlier binding, the count of 100 and the signal count
    // untouched.
    EXPECT_EQ(reg.getHopperChannels(), (Register::Interface::HopperChannels {{0, 1}}));
    EXPECT_EQ(reg.getHopperCount(0), 100u);
    EXPECT_EQ(seen.configured, 1);
}

// Every invalid argument is refused with the view and transaction record byte-equal. The check
// steps are logged in fixed order up to the failing one, and nothing after it.
TEST(RegisterConfiguration, ConfigureChecksEverythingBeforeItChangesAnything)
{
    struct Case
    {
        std::string name;
        PositionMap carousels, hoppers, virtualEscrow;
        // PositionMap is keyed by position and StorageMap by coin value. For example, {{200, 30},
        // {50, 21}} sums to 51 coins, one over the escrow maximum of 50.
        StorageMap physical, coinbox, lost;
        Common::ErrorCode ec;
        std::string line;
        // lastStep is the progress line of the check that fails; no later step line may appear
        // after it.
        std::string lastStep;
    };
    const std::vector<Case> cases = {
        {"carousel position", {{3, 1}}, {}, {}, {}, {}, {}, Common::ErrorCode::IllegalPosition,
         "Configure: invalid carousel position (3)", "checking carousels"},
        {"carousel count", {{0, 51}}, {}, {}, {}, {}, {}, Common::ErrorCode::IllegalCount,
         "Configure: invalid carousel count (requested=51, capacity=50)", "checking carousels"},
        {"virtual escrow position", {}, {}, {{2, 0}}, {}, {}, {}, Common::ErrorCode::IllegalPosition,
         "Configure: invalid carousel position (2)", "checking virtual escrow"},
        {"virtual escrow count", {}, {}, {{1, 51}}, {}, {}, {}, Common::ErrorCode::IllegalCount,
         "Configure: invalid carousel count (requested=51, capacity=50)", "checking virtual escrow"},
        {"hopper position", {}, {{3, 1}}, {}, {}, {}, {}, Common::ErrorCode::IllegalPosition,
         "Configure: invalid hopper position (3)", "checking hoppers"},
        {"hopper count", {}, {{0, 101}}, {}, {}, {}, {}, Common::ErrorCode::IllegalCount,
         "Configure: invalid hopper count (requested=101, capacity=100)", "checking hoppers"},
        // Hopper 1 is bound to no coin value: its count would be shown and
        // paid out nowhere.
        {"hopper without a coin value", {}, {{1, 1}}, {}, {}, {}, {}, Common::ErrorCode::IllegalValue,
         "Configure: hopper 1 has no coin value", "checking hoppers"},
        {"escrow value", {}, {}, {}, {{7, 1}}, {}, {}, Common::ErrorCode::IllegalValue,
         "Configure: invalid escrow value (7)", "checking escrow"},
        {"escrow sum", {}, {}, {}, {{200, 30}, {50, 21}}, {}, {}, Common::ErrorCode::IllegalCount,
         "Configure: too many coins defined for escrow (max=50, requested=51)", "checking escrow"},
        {"coin box value", {}, {}, {}, {}, {{7, 1}}, {}, Common::ErrorCode::IllegalValue,
         "Configure: invalid coinbox value (7)", "checking coinbox"},
        {"lost value", {}, {}, {}, {}, {}, {{7, 1}}, Common::ErrorCode::IllegalValue,
         "Configure: invalid lost value (7)", "checking lost"},
        {"the first failing check decides", {{0, 1}, {9, 1}}, {{0, 1}}, {}, {}, {}, {{7, 1}},
         Common::ErrorCode::IllegalPosition, "Configure: invalid carousel position (9)", "checking carousels"},
    };
    // The expected order of the progress lines. The loop below finds each one at or after the
    // previous match.
    const std::vector<std::string> steps = {"Configure: ...", "checking carousels", "checking virtual escrow",
                                            "checking hoppers", "checking escrow", "checking coinbox",
                                            "checking lost"};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Register::InMemory reg(registerLayout());
        Recorder seen(reg);
        // Non-empty books and an open transaction with one action make any partial overwrite
        // visible in the two snapshots.
        ASSERT_EQ(reg.configureHopper(0, 200, 3), Common::ErrorCode::Success);
        reg.userToCarousel(0);
        reg.userToEscrow(2);
        reg.transactionStart(4);
        reg.actionPush(Action());
        const auto view = reg.toJson();
        const auto record = reg.transactionToJson();

        std::string out = captured([&] {
            // Transaction id 99 and State(0x04) would replace the open transaction if configure
            // wrote anything; the unchanged transaction view shows it did not.
            EXPECT_EQ(reg.configure(c.carousels, c.hoppers, c.virtualEscrow, c.physical, c.coinbox, c.lost, 99,
                                    State(0x04), {}),
                      c.ec);
        });
        EXPECT_EQ(reg.toJson(), view);
        EXPECT_EQ(reg.transactionToJson(), record);
        EXPECT_EQ(seen.configured, 1); // the hopper only

        // The steps' lines in order up to the failing one, its warning last.
        size_t at = 0;
        bool reached = false;
        for (const auto& step : steps) {
            // Searching from the previous match's offset enforces the order of the step lines, not
            // just their presence.
            const size_t found = out.find(step, at);
            // Once the failing step is passed, later steps must be absent, which shows configure
            // stops at the first failing check.
            if (reached) {
                EXPECT_EQ(found, std::string::npos) << step << "\n" << out;
                continue;
            }
            ASSERT_NE(found, std::string::npos) << step << "\n" << out;
            at = found;
            // reached is set only after the failing step was itself found, so that step line must
            // still be present.
            reached = step == c.lastStep;
        }
        // The warning is searched from the failing step's offset, so it must follow that step's
        // line.
        EXPECT_NE(out.find(c.line, at), std::string::npos) << out;
        // "overwriting" is logged only once every check passed, as the successful configure in the
        // next test shows.
        EXPECT_FALSE(contains(out, "overwriting"));
    }
}

// Configure replaces only the entries its maps name. Carousel 1 keeps 6, coin box value 200 keeps
// 4, and an empty lost map keeps {{50, 1}}.
TEST(RegisterConfiguration, ConfigureOverwritesWhatItNamesOnly)
{
    Register::InMemory reg(registerLayout());
    Recorder seen(reg);
    ASSERT_EQ(reg.configureHopper(2, 50, 8), Common::ErrorCode::Success);
    reg.setCarouselCount({{0, 5}, {1, 6}});
    reg.setCoinboxCount({{200, 4}, {50, 2}});
    reg.setLostCount({{50, 1}});
    // The flag is raised before configure so the test can show that configure leaves it set.
    reg.setTampered(1, Common::DeviceTimeout);

    const std::vector<Action> actions(3);
    std::string out = captured([&] {
        // The coin box map {{50, 9}} replaces the 50 entry (2 becomes 9) while 200 stays at 4. The
        // hopper map sets hopper 2 from 8 to 100.
        EXPECT_EQ(reg.configure({{0, 50}}, {{2, 100}}, {{1, 2}}, {{200, 40}, {50, 10}}, {{50, 9}}, {}, 42,
                                State(0x05), actions),
                  Common::ErrorCode::Success);
    });
    EXPECT_TRUE(contains(out, "Configure: overwriting register contents")) << out;
    EXPECT_TRUE(contains(out, "Configure: done")) << out;
    // The loading setter padded the carousels to six positions.
    EXPECT_EQ(reg.getCarousels(), (PositionMap {{0, 50}, {1, 6}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
    // Only position 1 is named; position 0 appears as 0 from padding.
    EXPECT_EQ(reg.getVirtualEscrow(), (PositionMap {{0, 0}, {1, 2}}));
    EXPECT_EQ(reg.getHopperCount(), (PositionMap {{2, 100}}));
    EXPECT_EQ(reg.getPhysicalEscrow(), (StorageMap {{200, 40}, {50, 10}}));
    EXPECT_EQ(reg.getCoinbox(), (StorageMap {{200, 4}, {50, 9}}));
    EXPECT_EQ(reg.getLost(), (StorageMap {{50, 1}}));
    EXPECT_EQ(reg.getLastTransactionId(), 42u);
    EXPECT_EQ(reg.getLastTransactionState().value(), 0x05);
    EXPECT_EQ(reg.getActions(), actions);
    EXPECT_TRUE(reg.isTampered()) << "the store, not the base, clears the flag";
    EXPECT_FALSE(reg.isConfiguredHopper(0)) << "configure binds no hopper";
    // The two signals come from configureHopper and from configure.
    EXPECT_EQ(seen.configured, 2);
}

// Compares exact dumps. Keys come out sorted, an empty action list dumps as null, and every state
// flag is listed.
TEST(RegisterViews, TransactionViewByteForByte)
{
    // This test uses machineLayout, but nothing here depends on coin values or positions.
    Register::InMemory reg(machineLayout());
    reg.transactionStart(9);
    EXPECT_EQ(reg.transactionToJson().dump(),
              R"({"actions":null,"id":9,"state":{"active":true,"error":false,"finished":false,"idle":false,)"
              R"("stop":false,"timeout":false},"tampered":false})");

    Action action;
    action.type = Action::Type::Carousel;
    action.args = {2};
    reg.actionPush(action);
    // A tamper raised during the transaction shows as "tampered": true in the transaction view.
    reg.setTampered(5, Common::TransactionStop);
    const auto view = reg.transactionToJson();
    ASSERT_TRUE(view["actions"].is_array());
    EXPECT_EQ(view["actions"].size(), 1u);
    EXPECT_EQ(view["actions"][0], action.toJson());
    EXPECT_EQ(view["tampered"], true);
}

TEST(RegisterViews, RegisterViewByteForByte)
{
    Register::InMemory reg(registerLayout());
    ASSERT_EQ(reg.configureHopper(0, 200, 10), Common::ErrorCode::Success);
    // Two coins are held at carousel position 0 and one 200 coin goes to the physical escrow. The
    // total escrow for 200 is therefore 1 physical plus 2 virtual, which makes 3.
    reg.userToVirtualEscrow(0);
    reg.userToVirtualEscrow(0);
    reg.userToEscrow(1);
    // Hoppers 1 and 2 are unconfigured and dump as null; hopper 0 shows its count of 10.
    EXPECT_EQ(reg.toJson().dump(),
              R"({"carousel":{"0":0,"1":0},"coinbox":{},"escrow":{"physical":{"200":1,"50":0},)"
              R"("total":{"200":3,"50":0},"virtual":{"0":2,"1":0}},"hopper":{"0":10,"1":null,"2":null},"lost":{}})");

    // Missing entries show 0; values the layout lacks stay out of the escrow.
    reg.setVirtualEscrowCount({});
    // Empty maps still show each layout position with 0.
    reg.setCarouselCount({});
    // Value 7 is not in the layout, so the escrow view drops it and shows {"200": 0, "50": 2}.
    reg.setPhysicalEscrowCount({{7, 3}, {50, 2}});
    // Unlike the escrow, the coin box and lost views keep value 7 as given.
    reg.setCoinboxCount({{7, 1}});
    reg.setLostCount({{50, 4}});
    EXPECT_EQ(reg.toJson().dump(),
              R"({"carousel":{"0":0,"1":0},"coinbox":{"7":1},"escrow":{"physical":{"200":0,"50":2},)"
              R"("total":{"200":0,"50":2},"virtual":{"0":0,"1":0}},"hopper":{"0":10,"1":null,"2":null},)"
              R"("lost":{"50":4}})");
}
