// What the start's take-over costs when the register's files lack a
// pay-out's drops (the disk refused them before a power cut), on the widest
// machine the board serves (six carousels, three hoppers, an escrow of 80):
//
//   search, with plan     the proof of the largest pay-out one request can
//                         ask (80 coins over every carousel and hopper) from
//                         the plan its intent carried to the disk before its
//                         start, the whole transaction missing; median of 200
//   search, no plan       the same pay-out without its plan (a transaction
//                         record that names none, or a plan ignored): the
//                         search over the whole layout, until the engine's
//                         budget gives up
//   bound without plan    the most coins spread evenly over every carousel
//                         and hopper that the search over the layout still
//                         proves within that budget; and over one carousel
//                         and one hopper
//   start's take-over     a copy of the real coffrex on the emulated board:
//                         the largest pay-out, the disk refusing every
//                         register write from the board's opening of the
//                         transaction (its record never lands), the power cut
//                         as the escrow moves to the customer; then a start
//                         on a healthy disk: from its launch to "Started!"
//                         (the take-over proved and booked all 80 drops),
//                         against the same start with nothing to prove
//
//   takeover [STAGE...]   stages "search" and "start"; both by default
//
// The exit status is not 0 when a figure could not be measured.
#include <algorithm>
#include <chrono>
#include <csignal>

#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "coinboard/EscrowDirection.h"
#include "common/MD5.h"
#include "engine/ChainProof.h"
#include "engine/TransactionPlan.h"
#include "support/TestLayout.h"

#ifdef COFFREX_EXECUTABLE
#include <thread>

#include "support/ServiceProcess.h"
#endif

namespace {

using Action = CoinBoard::Transaction::Action;
using Clock = std::chrono::steady_clock;

// The engine's budgets for one proof (action parts hashed): a plan's, and
// the search's over the whole layout.
constexpr size_t PlanBudget = size_t(1) << 16;
constexpr size_t Budget = size_t(1) << 22;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

Action made(Action::Type type, uint32_t argument)
{
    Action action;
    action.type = type;
    action.state = Action::State(Action::State::Execute | Action::State::Finished);
    action.args = {argument};
    return action;
}

// A pay-out of coinsPerCarousel from each listed carousel and coinsPerHopper
// from each listed hopper, as the flow runs it, then the escrow to the
// customer.
struct PayOut {
    std::vector<Action> ran;
    TransactionPlan plan;
};

PayOut payOut(const std::vector<std::pair<int, int>>& carousels, const std::vector<std::pair<int, int>>& hoppers)
{
    PayOut out;
    PositionMap c;
    PositionMap h;
    for (const auto& [position, coins] : carousels) {
        c[static_cast<uint8_t>(position)] = static_cast<uint64_t>(coins);
        for (int n = 0; n < coins; ++n) {
            out.ran.push_back(made(Action::Type::Carousel, static_cast<uint32_t>(position)));
        }
    }
    for (const auto& [position, coins] : hoppers) {
        h[static_cast<uint8_t>(position)] = static_cast<uint64_t>(coins);
        for (int n = 0; n < coins; ++n) {
            out.ran.push_back(made(Action::Type::Hopper, static_cast<uint32_t>(position)));
        }
    }
    out.ran.push_back(made(Action::Type::Escrow, static_cast<uint32_t>(CoinBoard::EscrowDirection::User)));
    out.plan = TransactionPlan(c, h);
    return out;
}

ChainProof::Question question(const std::vector<Action>& ran, const TransactionPlan& plan)
{
    ChainProof::Question q;
    q.id = 1001;
    q.deviceId.fill(0x5A);
    q.timestamp = 1765900000;
    q.state = CoinBoard::Transaction::State(CoinBoard::Transaction::State::Stop
                                            | CoinBoard::Transaction::State::Finished);
    q.previousHead.fill(0x11);
    for (Action action : ran) {
        action.args.clear();
        q.records.push_back(action);
    }
    q.boardHead = Common::MD5::calculate(Blockchain::record(q.id, q.deviceId, q.timestamp, q.state, ran,
                                                            q.previousHead));
    q.plans = {plan};
    return q;
}

CoinBoard::HardwareConfiguration wideLayout()
{
    const std::string path = std::string(COFFREX_BENCH_DIR) + "/takeover_coin_config.xml";
    std::ofstream(path) << TestLayout::WideXml;
    return CoinBoard::HardwareConfiguration(path);
}

const std::vector<std::pair<int, int>> LargestCarousels = {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}};
const std::vector<std::pair<int, int>> LargestHoppers = {{0, 7}, {1, 7}, {2, 6}};

bool searchStage()
{
    bool ok = true;
    const PayOut largest = payOut(LargestCarousels, LargestHoppers);
    const ChainProof::Question withPlan = question(largest.ran, largest.plan);
    std::vector<double> times;
    size_t steps = 0;
    for (int i = 0; i < 200; ++i) {
        const auto begun = Clock::now();
        const ChainProof::Answer answer = ChainProof::prove(withPlan, PlanBudget, Budget);
        times.push_back(ms(Clock::now() - begun));
        steps = answer.steps;
        ok = ok && answer.proven;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-28s %9.3f ms  %8zu records tried, %zu drops (%s)\n", "search, with plan", times[times.size() / 2],
                steps, largest.ran.size() - 1, ok ? "proven" : "NOT PROVEN");

    const CoinBoard::HardwareConfiguration layout = wideLayout();
    const TransactionPlan every = ChainProof::everyPosition(layout);
    {
        const auto begun = Clock::now();
        const ChainProof::Answer answer = ChainProof::prove(question(largest.ran, every), PlanBudget, Budget);
        std::printf("%-28s %9.1f ms  %8zu records tried (%s)\n", "search, no plan", ms(Clock::now() - begun),
                    answer.steps, answer.proven ? "proven" : "gave up: 3487");
    }

    // Spread evenly: n coins from every carousel and every hopper.
    int evenly = 0;
    double evenlyMs = 0;
    for (int n = 1; n <= 10; ++n) {
        std::vector<std::pair<int, int>> c;
        std::vector<std::pair<int, int>> h;
        for (int p = 0; p < 6; ++p) {
            c.push_back({p, n});
        }
        for (int p = 0; p < 3; ++p) {
            h.push_back({p, n});
        }
        const PayOut spread = payOut(c, h);
        const auto begun = Clock::now();
        const ChainProof::Answer answer = ChainProof::prove(question(spread.ran, every), PlanBudget, Budget);
        if (!answer.proven) {
            break;
        }
        evenly = 9 * n;
        evenlyMs = ms(Clock::now() - begun);
    }
    std::printf("%-28s %9d coins over 6 carousels and 3 hoppers (%.1f ms)\n", "bound without plan", evenly,
                evenlyMs);
    // All from one carousel and one hopper: the search stays on a position
    // while it can, so this takes one record per drop whatever the count.
    const PayOut two = payOut({{5, 60}}, {{2, 20}});
    const ChainProof::Answer answer = ChainProof::prove(question(two.ran, every), PlanBudget, Budget);
    std::printf("%-28s %9d coins from one carousel and one hopper (%s, %zu records tried)\n", "", 80,
                answer.proven ? "proven" : "NOT PROVEN", answer.steps);
    return ok && answer.proven && evenly > 0;
}

#ifdef COFFREX_EXECUTABLE
// The seconds the service's log stamps its first line with the needle.
double stampOf(const std::string& output, const std::string& needle)
{
    const size_t at = output.find(needle);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t line = output.rfind('\n', at);
    const size_t stamp = output.find('[', line == std::string::npos ? 0 : line + 1);
    return stamp < at ? std::atof(output.c_str() + stamp + 1) : -1;
}

bool startStage()
{
    using namespace ServiceTest;
    ServiceFixture fixture(TestLayout::WideXml);
    fixture.environment = {"LD_PRELOAD=" COFFREX_FULL_DISK_PRELOAD,
                           "COFFREX_FULL_DISK_DIR=" + fixture.path("registerInFile") + "/",
                           "COFFREX_FULL_DISK_CONTROL=" + fixture.path("disk-refuses")};
    fixture.writeConfig();
    auto service = fixture.launchReady();
    if (!service->waitFor("[Engine] Started!")) {
        std::printf("%-28s could not measure: the service did not start\n", "start's take-over");
        return false;
    }
    std::string carousels;
    for (int p = 0; p < 6; ++p) {
        carousels += std::string(p ? "," : "") + "\"" + std::to_string(p) + "\":20";
        fixture.board.setCarouselStock(static_cast<uint8_t>(p), 20);
    }
    fixture.call("register/set", "{\"carousel\":{" + carousels + "}}");
    for (int h = 0; h < 3; ++h) {
        const std::string rpc = "peripheral/hopper/" + std::to_string(h) + "/configure";
        for (int i = 0; i < 50 && fixture.call(rpc, R"({"value":20,"count":20})").find("true") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        fixture.board.setHopperStock(static_cast<uint8_t>(h), 20);
    }
    // The disk refuses every register write from the board's opening of the
    // transaction on (its record never lands; the intent before its start
    // did); the power goes as the escrow moves the 80 coins to the customer.
    fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, 0x00,
                             [&fixture] { fixture.writeFile("disk-refuses", ""); });
    const pid_t running = service->pid();
    fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, 0x13,
                             [running] { ::kill(running, SIGKILL); });
    fixture.call("transaction/output",
                 R"({"carousel":{"0":10,"1":10,"2":10,"3":10,"4":10,"5":10},"hopper":{"0":7,"1":7,"2":6}})", 5000);
    service->wait(60000);
    service.reset();
    std::remove(fixture.path("disk-refuses").c_str());

    // The start that proves and books the 80 drops, then one with nothing to
    // prove, each from its launch to "Started!".
    double startMs[2] = {0, 0};
    double searchedAt = -1;
    for (int run = 0; run < 2; ++run) {
        auto next = fixture.launchReady();
        if (!next->waitFor("[Engine] Started!", 60000)) {
            std::printf("%-28s could not measure: the start did not end\n", "start's take-over");
            return false;
        }
        const std::string output = next->output();
        startMs[run] = 1000 * stampOf(output, "[Engine] Started!");
        if (run == 0) {
            searchedAt = stampOf(output, "the board's chain proves the");
            if (searchedAt < 0) {
                std::fprintf(stderr, "%s\n", output.c_str());
            }
            if (searchedAt < 0) {
                std::printf("%-28s could not measure: the start did not prove the pay-out\n", "start's take-over");
                return false;
            }
        }
        next->signal(SIGTERM);
        next->wait(30000);
    }
    std::printf("%-28s %9.0f ms  launch to \"Started!\", 80 drops proven and booked (against %.0f ms with nothing "
                "to prove)\n",
                "start's take-over", startMs[0], startMs[1]);
    return true;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    Log::open("takeover", false, false);
    Log::setLevel(Log::Error);
    std::vector<std::string> stages(argv + 1, argv + argc);
    const auto wanted = [&](const char* stage) {
        return stages.empty() || std::find(stages.begin(), stages.end(), stage) != stages.end();
    };
    bool ok = true;
    if (wanted("search")) {
        ok = searchStage() && ok;
    }
#ifdef COFFREX_EXECUTABLE
    if (wanted("start")) {
        ok = startStage() && ok;
    }
#endif
    return ok ? 0 : 1;
}
