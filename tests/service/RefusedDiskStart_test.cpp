// A flow on a disk that refuses the register's writes, then a power cut
// (SIGKILL) or a stop, then a start on a healthy disk, against the real
// coffrex, its own broker and the emulated board: the start brings the
// register to the board's records. Carousels and hoppers hold what the board
// holds, escrow and coin box what the flow put there by value, nothing is
// booked lost, HEAD is the board's head, and register/set {} answers success
// and clears whatever flag stands. The disk refuses through a preloaded
// module (tests/support/FullDiskPreload.cpp): one file, or every file of
// the register's folder, while a control file exists.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/MD5.h"
#include "common/base64.h"
#include "support/RefusingDisk.h"
#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

constexpr int EndBoundMs = 30000;
const uint8_t CarouselType = BoardEmu::Board::PeripheralCarousel;
const uint8_t EscrowType = BoardEmu::Board::PeripheralEscrow;
// What the register and the board hold before each flow.
constexpr uint32_t StockZero = 10;
constexpr uint32_t StockTwo = 5;
// The board's commands of a carousel drop and of an escrow action.
constexpr uint8_t CarouselCommand = 0x11;
constexpr uint8_t EscrowCommand = 0x13;
// A transaction's start, and a peripheral command (an alignment's turn of
// the drum).
constexpr uint8_t StartCommand = 0x00;
constexpr uint8_t DrumCommand = 0x23;

enum class Flow { Sale, PausedSale, Accept, Cancel, Output, Emptying, Alignment, Feed, SetEndsPausedSale };
// Which writes the disk refuses: every write of carousel.json, every write
// in the register's folder from a step of the flow on, or every write from
// before its request.
enum class Fault { OneFile, Everything, FromBefore };
// A power cut while the disk still refuses (no retry landed), a power cut
// once room is back and the retry landed, a SIGTERM while it still refuses.
enum class End { CutBeforeRetry, CutAfterRetry, StopWhileRefusing };

struct Cell {
    Flow flow;
    Fault fault;
    End end;
};

const char* name(Flow flow)
{
    switch (flow) {
    case Flow::Sale: return "Sale";
    case Flow::PausedSale: return "PausedSale";
    case Flow::Accept: return "Accept";
    case Flow::Cancel: return "Cancel";
    case Flow::Output: return "Output";
    case Flow::Emptying: return "Emptying";
    case Flow::Alignment: return "Alignment";
    case Flow::Feed: return "Feed";
    case Flow::SetEndsPausedSale: return "SetEndsPausedSale";
    }
    return "?";
}

const char* name(Fault fault)
{
    switch (fault) {
    case Fault::OneFile: return "OneFile";
    case Fault::Everything: return "Everything";
    case Fault::FromBefore: return "FromBefore";
    }
    return "?";
}

const char* name(End end)
{
    switch (end) {
    case End::CutBeforeRetry: return "CutBeforeRetry";
    case End::CutAfterRetry: return "CutAfterRetry";
    case End::StopWhileRefusing: return "StopWhileRefusing";
    }
    return "?";
}

void PrintTo(const Cell& cell, std::ostream* os)
{
    *os << name(cell.flow) << "_" << name(cell.fault) << "_" << name(cell.end);
}


bool completed(const std::string& reply)
{
    const json parsed = asJson(reply);
    return parsed.is_object() && parsed.value("completed", false);
}


class RefusedDiskStart : public RpcTest, public ::testing::WithParamInterface<Cell>
{
protected:
    void prepare() override
    {
        disk.install(GetParam().fault == Fault::OneFile ? "carousel.json" : "");
    }

    void refuse(bool on) { disk.refuse(on); }

    // From before the request, or from the moment the board carries out
    // the flow's first command of this kind (before its answer leaves the
    // board): the flow is under way when the disk starts refusing.
    void refuseFrom(bool fromBefore, uint8_t command)
    {
        if (fromBefore) {
            refuse(true);
            return;
        }
        fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, command, [this] { refuse(true); });
    }

    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }

    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }

    bool tampered() { return asJson(request("status/get", "", id("st")))["data"]["device"]["tampered"] == true; }

    uint64_t escrowAndCoinbox(const json& register_)
    {
        return countsValue(register_["escrow"]["physical"]) + countsValue(register_["coinbox"]);
    }

    Common::MD5::Digest boardHead() { return fixture.board.chainHead(); }

    // A sale with a coin in carousel 0 (10) and one in the escrow (50),
    // paused.
    // False when the disk refused the sale's start (228).
    bool pausedSale()
    {
        const std::string started = request("transaction/input/start", "", "sale");
        if (started != ok()) {
            EXPECT_NE(started.find("\"code\":228"), std::string::npos) << started;
            return false;
        }
        EXPECT_TRUE(waitPendingInput());
        EXPECT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
        EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
        EXPECT_TRUE(waitPendingInput());
        EXPECT_TRUE(fixture.board.insertCoin(3, EscrowType, 0));
        EXPECT_FALSE(next("event/coin/inserted").empty());
        EXPECT_TRUE(waitPendingInput());
        EXPECT_TRUE(completed(request("transaction/input/pause", "", "pause")));
        return true;
    }

    // A request of a flow that completes with a message of its own: true
    // when it ran, false when the disk refused it before it began. A flow
    // answered at once and refused at its transaction's start runs and
    // completes with 228 (in completion).
    bool run(const std::string& rpc, const std::string& payload, const std::string& finished,
             std::string* completion = nullptr)
    {
        std::string answer;
        EXPECT_TRUE(eventually(
            [&] {
                answer = request(rpc, payload, "flow");
                return answer == ok() || answer.find("\"code\":228") != std::string::npos;
            },
            10000))
            << answer;
        if (answer != ok()) {
            return false;
        }
        const std::string message = next(finished + "/flow", EndBoundMs);
        EXPECT_FALSE(message.empty()) << "no " << finished;
        if (completion != nullptr) {
            *completion = message;
        }
        return true;
    }

    RefusingDisk disk {fixture};
    int calls = 0;
};

TEST_P(RefusedDiskStart, TheStartBringsTheRegisterToTheBoardsRecords)
{
    const Cell cell = GetParam();
    ASSERT_TRUE(completed(request("register/set",
                                  "{\"carousel\":{\"0\":" + std::to_string(StockZero) + ",\"2\":"
                                      + std::to_string(StockTwo) + "}}",
                                  "setup")));
    fixture.board.setCarouselStock(0, StockZero);
    fixture.board.setCarouselStock(2, StockTwo);
    const json before = books();
    const uint64_t valueBefore = escrowAndCoinbox(before);
    // The value the flow leaves in the escrow and the coin box.
    uint64_t added = 0;
    const bool fromBefore = cell.fault == Fault::FromBefore;

    switch (cell.flow) {
    case Flow::Sale:
    case Flow::Feed: {
        // The coin whose booking the disk refuses raises the flag: a sale
        // then recovers (the escrow's coin back to the customer, the
        // carousel's kept), a feed stops by itself with what it booked.
        const bool sale = cell.flow == Flow::Sale;
        if (fromBefore) {
            refuse(true);
        }
        const std::string answer = request(sale ? "transaction/input/start" : "transaction/feed/start", "", "flow");
        // No transaction opens on a disk that refuses its record.
        EXPECT_EQ(answer == ok(), !fromBefore) << answer;
        if (answer != ok()) {
            EXPECT_NE(answer.find("\"code\":228"), std::string::npos) << answer;
            break;
        }
        if (!fromBefore) {
            ASSERT_TRUE(waitPendingInput());
            ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
            ASSERT_FALSE(next("event/coin/inserted").empty());
            ASSERT_TRUE(waitPendingInput());
            refuse(true);
            if (sale) {
                ASSERT_TRUE(fixture.board.insertCoin(3, EscrowType, 0));
            } else {
                ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
            }
        }
        if (!fromBefore) {
            EXPECT_FALSE(next("event/coin/inserted").empty());
        }
        // A booking the disk refused raised the flag; a sale whose coins
        // touch no refused file (one file refused) goes on until the end.
        if (tampered()) {
            EXPECT_FALSE(next(sale ? "transaction/input/recover/finished/flow" : "transaction/feed/autostop/flow",
                              EndBoundMs)
                             .empty());
        } else if (sale && !fromBefore && cell.end != End::StopWhileRefusing) {
            // Cut off open, the escrow's coin is the machine's; the stop
            // hands it back to the customer.
            added = 50;
        }
        break;
    }
    case Flow::PausedSale:
    case Flow::SetEndsPausedSale:
        // Paused, a sale asks nothing of the disk: what the disk refuses is
        // the stop's, the start's and register/set's.
        if (fromBefore) {
            refuse(true);
        }
        if (!pausedSale()) {
            EXPECT_TRUE(fromBefore);
            break;
        }
        EXPECT_FALSE(fromBefore);
        ASSERT_FALSE(HasFailure());
        refuse(true);
        // The stop hands the escrow's coin back to the customer; cut off,
        // it is the machine's.
        added = cell.end == End::StopWhileRefusing ? 0 : 50;
        if (cell.flow == Flow::SetEndsPausedSale) {
            const std::string answer = request("register/set", R"({"carousel":{"0":3}})", "set");
            EXPECT_FALSE(answer.empty());
            // Ended by the load as a failed input ends: the escrow's coin
            // back to the customer, the carousel's kept.
            if (!next("transaction/input/recover/finished/sale", 5000).empty()) {
                added = 0;
            }
        }
        break;
    case Flow::Accept:
    case Flow::Cancel: {
        ASSERT_TRUE(pausedSale());
        ASSERT_FALSE(HasFailure());
        refuseFrom(fromBefore, cell.flow == Flow::Accept ? EscrowCommand : CarouselCommand);
        const char* step = cell.flow == Flow::Accept ? "accept" : "cancel";
        const bool ran = run(std::string("transaction/input/") + step, "",
                             std::string("transaction/input/") + step + "/finished");
        // The customer has both coins back after a cancel; otherwise the
        // escrow coin is the machine's.
        added = ran && cell.flow == Flow::Cancel ? 0 : 50;
        break;
    }
    case Flow::Output:
        refuseFrom(fromBefore, CarouselCommand);
        EXPECT_NE(run("transaction/output", R"({"carousel":{"0":2}})", "transaction/output/finished"), fromBefore);
        break;
    case Flow::Emptying:
    case Flow::Alignment: {
        // Refused from before, each is answered 228 as the flows that open
        // their transaction before their answer are, and nothing goes to
        // the board: no transaction, and an alignment's drum is not turned.
        const bool emptying = cell.flow == Flow::Emptying;
        if (!emptying) {
            fixture.board.setDrumError(0);
        }
        const auto turns = fixture.emulator.executions(BoardEmu::BoardCommandSet::CategoryManagement, DrumCommand);
        const auto starts = fixture.emulator.executions(BoardEmu::BoardCommandSet::CategoryTransaction, StartCommand);
        refuseFrom(fromBefore, CarouselCommand);
        const std::string rpc = emptying ? "peripheral/carousel/0/empty" : "peripheral/carousel/0/align";
        const bool ran = run(rpc, emptying ? R"({"count":3})" : "", rpc + "/finished");
        EXPECT_NE(ran, fromBefore);
        if (fromBefore) {
            EXPECT_EQ(fixture.emulator.executions(BoardEmu::BoardCommandSet::CategoryManagement, DrumCommand), turns);
            EXPECT_EQ(fixture.emulator.executions(BoardEmu::BoardCommandSet::CategoryTransaction, StartCommand),
                      starts);
            // The carousel the alignment left alone would keep the link
            // inactive past the start below.
            fixture.board.setDrumError(0, BoardEmu::DrumError::None);
        } else if (ran) {
            added = emptying ? 30 : 10 * StockZero;
        }
        break;
    }
    }
    ASSERT_FALSE(HasFatalFailure());

    switch (cell.end) {
    case End::CutBeforeRetry:
        process->signal(SIGKILL);
        process->wait();
        break;
    case End::CutAfterRetry:
        refuse(false);
        if (process->count("Could not write") > 0) {
            EXPECT_TRUE(process->waitFor("The register files hold the books again", EndBoundMs));
        }
        process->signal(SIGKILL);
        process->wait();
        break;
    case End::StopWhileRefusing:
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        break;
    }
    const std::string ended = process->output();
    process.reset();
    refuse(false);
    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;

    const json after = books();
    for (const uint8_t position : {0, 2}) {
        const std::string p = std::to_string(position);
        const auto stock = fixture.board.carouselStock(position);
        ASSERT_TRUE(stock.has_value());
        EXPECT_EQ(after["carousel"][p].get<uint64_t>() + after["escrow"]["virtual"][p].get<uint64_t>(), *stock)
            << "carousel " << p << ": " << after;
    }
    EXPECT_EQ(after["hopper"], before["hopper"]) << after;
    EXPECT_EQ(escrowAndCoinbox(after), valueBefore + added) << after;
    EXPECT_EQ(countsValue(after["lost"]), 0u) << after;
    EXPECT_EQ(storedHead(fixture), boardHead()) << process->output();
    // No take-over error repeats: each is judged once.
    EXPECT_LE(process->count("cannot be taken over from the board's records"), 1u);

    const std::string loaded = request("register/set", "{}", "load");
    EXPECT_TRUE(completed(loaded)) << loaded;
    EXPECT_FALSE(tampered());
    if (HasFailure()) {
        std::cerr << "---- the run before the start:\n" << ended;
    }
}

// Every flow against each fault, ended by a power cut before the retry:
// the start meets the books as far as the disk took them. Where writes were
// refused during the flow, the power cut after the retry and the stop while
// the disk still refuses too.
std::vector<Cell> cells()
{
    std::vector<Cell> out;
    for (const Flow flow : {Flow::Sale, Flow::PausedSale, Flow::Accept, Flow::Cancel, Flow::Output, Flow::Emptying,
                            Flow::Alignment, Flow::Feed, Flow::SetEndsPausedSale}) {
        for (const Fault fault : {Fault::OneFile, Fault::Everything}) {
            out.push_back({flow, fault, End::CutBeforeRetry});
        }
        // A disk refusing from before the request: a flow that would open a
        // transaction is refused with 228 and nothing moves; an accept or a
        // cancel finishes the paused sale's transaction.
        out.push_back({flow, Fault::FromBefore, End::CutBeforeRetry});
        out.push_back({flow, Fault::Everything, End::CutAfterRetry});
        out.push_back({flow, Fault::Everything, End::StopWhileRefusing});
        out.push_back({flow, Fault::OneFile, End::StopWhileRefusing});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Flows, RefusedDiskStart, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(name(info.param.flow)) + "_" + name(info.param.fault) + "_"
                                    + name(info.param.end);
                         });

} // namespace
