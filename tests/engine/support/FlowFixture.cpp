#include "support/FlowFixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "register/Blockchain.h"

namespace EngineTest {

namespace {

constexpr uint8_t CategoryTransaction = 0x20;

}  // namespace

std::string flowLayout(const FlowLayoutOptions& options)
{
    std::ostringstream xml;
    xml << R"(<?xml version="1.0" encoding="UTF-8"?>
<coin>
    <currency>
        <name>CHF</name>
        <multi>1</multi>
        <coins>
            <value channel="1">100</value>
            <value channel="2">200</value>
            <value channel="3">50</value>
            <value channel="4">500</value>
        </coins>
    </currency>
    <params>
        <coin_limit>)"
        << options.coinLimit << R"(</coin_limit>
    </params>
    <devices>
)";
    for (const int position : options.carousels) {
        // Carousel 0 keeps channel 1; every other carousel takes channel 2.
        xml << "        <carousel position=\"" << position << "\">\n"
            << "            <channel>" << (position == 0 ? 1 : 2) << "</channel>\n"
            << "            <capacity>20</capacity>\n"
            << "            <inhibit>false</inhibit>\n"
            << "        </carousel>\n";
    }
    xml << options.extraDevices;
    xml << R"(        <hopper position="0">
            <capacity>20</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <coinbox>
            <capacity>500</capacity>
            <options>
                <require_id>false</require_id>
            </options>
        </coinbox>
        <escrow>
            <capacity>10</capacity>
        </escrow>
        <validator>
            <options>
                <reject>false</reject>
                <line_0><channel>1</channel><inhibit>false</inhibit></line_0>
                <line_1><channel>2</channel><inhibit>false</inhibit></line_1>
                <line_2><channel>3</channel><inhibit>false</inhibit></line_2>
                <line_3><channel>4</channel><inhibit>true</inhibit></line_3>
                <line_4><channel>5</channel><inhibit>true</inhibit></line_4>
                <line_5><channel>6</channel><inhibit>true</inhibit></line_5>
            </options>
        </validator>
    </devices>
</coin>
)";
    return xml.str();
}

// ---- RecordingFileRegister ---------------------------------------------------------

void RecordingFileRegister::setTampered(uint64_t location, Common::TamperedReason reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        raised.push_back(location);
    }
    InFile::setTampered(location, reason);
}

std::vector<uint64_t> RecordingFileRegister::raises() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return raised;
}

void RecordingFileRegister::forget()
{
    std::lock_guard<std::mutex> lock(mutex);
    raised.clear();
}

// ---- FlowEvents ------------------------------------------------------------------------

FlowEvents::FlowEvents(Engine& engine)
    : engine(engine)
{
    using Ec = Common::ErrorCode;
    const auto coin = [](const char* name, uint64_t value, Type type, uint8_t position) {
        return std::string(name) + "(" + std::to_string(value) + "," + std::to_string(static_cast<int>(type)) + ","
               + std::to_string(position) + ")";
    };
    ids.push_back(engine.coinInserted.connect(
        [this, coin](uint64_t value, Type type, uint8_t position) { add(coin("coinInserted", value, type, position)); }));
    ids.push_back(engine.coinRejected.connect(
        [this, coin](uint64_t value, Type type, uint8_t position) { add(coin("coinRejected", value, type, position)); }));
    ids.push_back(engine.transactionFeedFinished.connect([this](Ec ec, PositionMap inserted, StorageMap returned) {
        add("FeedFinished(" + std::to_string(ec) + "," + text(inserted) + "," + text(returned) + ")");
    }));
    ids.push_back(engine.transactionFeedAutoStopped.connect(
        [this](Ec ec, PositionMap inserted, StorageMap returned, StorageMap lost) {
            add("FeedAutoStopped(" + std::to_string(ec) + "," + text(inserted) + "," + text(returned) + ","
                + text(lost) + ")");
        }));
    ids.push_back(engine.transactionOutputSuccess.connect(
        [this](PositionMap c, PositionMap h) { add("OutputSuccess(" + text(c) + "," + text(h) + ")"); }));
    ids.push_back(engine.transactionOutputFailure.connect(
        [this](Ec ec, PositionMap cc, PositionMap ch, PositionMap uc, PositionMap uh, PositionMap lc, PositionMap lh,
               StorageMap le) {
            add("OutputFailure(" + std::to_string(ec) + "," + text(cc) + "," + text(ch) + "," + text(uc) + ","
                + text(uh) + "," + text(lc) + "," + text(lh) + "," + text(le) + ")");
        }));
    const auto emptied = [](const char* name, Ec ec, uint8_t position, uint64_t dropped, uint64_t lost,
                            const StorageMap& lostEscrow) {
        return std::string(name) + "(" + std::to_string(ec) + "," + std::to_string(position) + ","
               + std::to_string(dropped) + "," + std::to_string(lost) + "," + text(lostEscrow) + ")";
    };
    ids.push_back(engine.transactionEmptyCarouselFinished.connect(
        [this, emptied](Ec ec, uint8_t position, uint64_t dropped, uint64_t lost, StorageMap lostEscrow) {
            add(emptied("EmptyCarouselFinished", ec, position, dropped, lost, lostEscrow));
        }));
    ids.push_back(engine.transactionEmptyHopperFinished.connect(
        [this, emptied](Ec ec, uint8_t position, uint64_t dropped, uint64_t lost, StorageMap lostEscrow) {
            add(emptied("EmptyHopperFinished", ec, position, dropped, lost, lostEscrow));
        }));
    ids.push_back(engine.carouselAlignFinished.connect([this](uint8_t position, Ec ec) {
        add("carouselAlignFinished(" + std::to_string(position) + "," + std::to_string(ec) + ")");
    }));
    ids.push_back(engine.registerTamperChanged.connect([this] { add("registerTamperChanged"); }));
    ids.push_back(engine.transactionInputAcceptFinished.connect([this](Ec ec, PositionMap v, StorageMap p) {
        add("AcceptFinished(" + std::to_string(ec) + "," + text(v) + "," + text(p) + ")");
    }));
}

FlowEvents::~FlowEvents()
{
    size_t i = 0;
    engine.coinInserted.disconnect(ids[i++]);
    engine.coinRejected.disconnect(ids[i++]);
    engine.transactionFeedFinished.disconnect(ids[i++]);
    engine.transactionFeedAutoStopped.disconnect(ids[i++]);
    engine.transactionOutputSuccess.disconnect(ids[i++]);
    engine.transactionOutputFailure.disconnect(ids[i++]);
    engine.transactionEmptyCarouselFinished.disconnect(ids[i++]);
    engine.transactionEmptyHopperFinished.disconnect(ids[i++]);
    engine.carouselAlignFinished.disconnect(ids[i++]);
    engine.registerTamperChanged.disconnect(ids[i++]);
    engine.transactionInputAcceptFinished.disconnect(ids[i++]);
}

std::vector<std::string> FlowEvents::list() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return events;
}

size_t FlowEvents::count(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
        return e.compare(0, prefix.size(), prefix) == 0;
    }));
}

bool FlowEvents::waitCount(const std::string& prefix, size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return grown.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
                   return e.compare(0, prefix.size(), prefix) == 0;
               }))
               >= n;
    });
}

void FlowEvents::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
}

void FlowEvents::add(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    grown.notify_all();
}

// ---- FlowFixture -----------------------------------------------------------------------

FlowFixture::FlowFixture(const FlowLayoutOptions& options)
    : EngineFixture(flowLayout(options))
    , layoutOptions(options)
{
}

std::unique_ptr<Register::Interface> FlowFixture::makeRegister()
{
    auto made = std::make_unique<RecordingFileRegister>(registerDirectory(), *layout);
    recording = made.get();
    return made;
}

void FlowFixture::SetUp()
{
    EngineFixture::SetUp();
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
    events.reset();
    EngineFixture::TearDown();
}

void FlowFixture::startOnRegister()
{
    EngineTestAccess::driver(e()).setAnswerWait(std::chrono::milliseconds(2000));
    startEngine();
    if (HasFatalFailure()) {
        return;
    }
    events = std::make_unique<FlowEvents>(e());
}

void FlowFixture::reloadEngine()
{
    events.reset();
    destroyEngine();
    makeEngine();
    startOnRegister();
}

void FlowFixture::bookRegister()
{
    PositionMap carousels;
    for (const int position : layoutOptions.carousels) {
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
        carouselCounts[c.first] = given == carousels.end() ? 0 : given->second;
        virtualEscrow[c.first] = 0;
    }
    PositionMap hoppers;
    hoppers[0] = hopper0;
    StorageMap empty;
    StorageMap coinboxCounts;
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
        board.setCarouselStock(c.first, static_cast<uint32_t>(c.second));
    }
    board.setHopperStock(0, static_cast<uint32_t>(hopper0));
    recording->forget();
    emulator.clearReceived();
    firstTransactionId = board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; });
    if (events) {
        events->clear();
    }
}

bool FlowFixture::waitPendingInput()
{
    return waitUntil(
        [this] {
            const bool onBoard = board.withState([](BoardEmu::BoardState& s) {
                const BoardEmu::BoardTransaction* t = s.current();
                if (t == nullptr || t->finished() || t->actions.empty()) {
                    return false;
                }
                const auto& last = t->actions.back();
                return last.type == BoardEmu::Board::ActionInput && last.pending();
            });
            return onBoard && coinRegister->hasActions() && coinRegister->isLastActionInput()
                   && !coinRegister->isLastActionDone();
        },
        15000);
}

void FlowFixture::coin(uint8_t channel, uint8_t type, uint8_t position)
{
    const size_t before = events->count("coinInserted");
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(board.insertCoin(channel, type, position));
    ASSERT_TRUE(events->waitCount("coinInserted", before + 1));
}

bool FlowFixture::waitCarouselStatus(uint8_t position, uint8_t status)
{
    for (int i = 0; i < 40; ++i) {
        e().maintenanceCacher();
        uint8_t cached = 0;
        if (e().managementPeripheralStatus(Type::carousel, position, cached) == Common::Success && cached == status) {
            return true;
        }
    }
    return false;
}

bool FlowFixture::waitFlowIdle()
{
    return waitUntil(
        [this] {
            std::unique_lock<std::mutex> lock(EngineTestAccess::flowMutex(e()), std::try_to_lock);
            return lock.owns_lock();
        },
        15000);
}

void FlowFixture::expectIdle()
{
    EXPECT_TRUE(waitUntil([this] { return !coinRegister->hasActiveTransaction(); }, 15000));
    EXPECT_TRUE(waitFlowIdle());
}

std::vector<BoardEmu::Request> FlowFixture::txCommands() const
{
    std::vector<BoardEmu::Request> out;
    for (const auto& r : commands()) {
        if (r.payload[0] == CategoryTransaction) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> FlowFixture::boardTransactions()
{
    return board.withState([this](BoardEmu::BoardState& s) {
        std::vector<std::string> out;
        for (const auto& entry : s.transactions) {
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
                    described += a.payload.empty() && !a.failed() ? "I-" : "I";
                    break;
                case BoardEmu::Board::ActionCarousel:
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

Common::MD5::Digest FlowFixture::boardHead()
{
    return board.withState([](BoardEmu::BoardState& s) { return s.chainHead; });
}

Common::MD5::Digest FlowFixture::storedHead()
{
    Blockchain loaded(dir + "/HEAD");
    EXPECT_EQ(loaded.init(), Common::Success);
    return loaded.getHead();
}

void FlowFixture::expectHeadOk(const std::vector<uint64_t>& tamperLines)
{
    EXPECT_EQ(storedHead(), boardHead());
    const std::string log = tamperLog();
    size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_EQ(lines, tamperLines.size()) << log;
    for (const uint64_t location : tamperLines) {
        EXPECT_NE(log.find("engine_line=" + std::to_string(location) + " "), std::string::npos) << log;
    }
    EXPECT_EQ(coinRegister->isTampered(), !tamperLines.empty());
}

std::string FlowFixture::registerText()
{
    const auto json = coinRegister->toJson();
    StorageMap coinbox;
    StorageMap lost;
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
    board.setIndications(GetParam());
}

std::string indicationsName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "IndicationsOn" : "IndicationsOff";
}

}  // namespace EngineTest
