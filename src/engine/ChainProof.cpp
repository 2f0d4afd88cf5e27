// The search for the actions a finished transaction held beyond the
// register's, proved by the board's chain head.

#include "engine/ChainProof.h"

#include <algorithm>
#include <limits>

#include "coinboard/EscrowDirection.h"
#include "coinboard/Peripheral.h"
#include "common/MD5.h"

namespace {

using Action = CoinBoard::Transaction::Action;
using Run = TransactionPlan::Run;

// The coins of a run of the whole layout: no limit.
constexpr uint64_t Unlimited = std::numeric_limits<uint64_t>::max();

// A drop that gave its coin: one of the plan's coins for its position. One
// the board refused, cut short, found empty or never ran gave none, and a
// flow tries the same position again or ends its drops.
bool gaveCoin(const Action& action)
{
    return action.state.isFinished() && !action.failed() && action.code == Action::Code::Ok
           && action.state.isExecuted();
}

void hash(Md5Context& context, const std::vector<uint8_t>& bytes)
{
    MD5_update(&context, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Where the drops of one kind stand on the plan's runs: the run the last
// drop took, and the coins each run gave so far.
struct Course {
    const std::vector<Run>* runs = nullptr;
    std::size_t current = 0;
    std::vector<uint64_t> given;
    // A drop of this kind took a run already: moving on costs a switch.
    bool started = false;
};

class Search
{
public:
    Search(const ChainProof::Question& question, const TransactionPlan& plan, std::size_t budget,
           std::size_t& steps, std::size_t switches)
        : question(question)
        , budget(budget)
        , steps(steps)
        , actions(question.records)
        , contexts(question.records.size() + 1)
        , switchesLeft(switches)
    {
        carousels.runs = &plan.carousels;
        carousels.given.assign(plan.carousels.size(), 0);
        hoppers.runs = &plan.hoppers;
        hoppers.given.assign(plan.hoppers.size(), 0);
        // The plan's way for the escrow first.
        if (plan.escrow == directions[1]) {
            std::swap(directions[0], directions[1]);
        }

        // The known actions took their share of the plan already.
        for (const Action& known : question.known) {
            if (!known.args.empty()) {
                if (known.type == Action::Type::Carousel) {
                    follow(carousels, known);
                } else if (known.type == Action::Type::Hopper) {
                    follow(hoppers, known);
                }
            }
        }

        MD5_init(&contexts[0]);
        const std::vector<uint8_t> beginning =
            Blockchain::record(question.id, question.deviceId, question.timestamp, question.state, question.known,
                               question.previousHead);
        hash(contexts[0], beginning);
    }

    bool run() { return next(0); }
    bool exhausted() const { return outOfSteps; }
    // A record was left untried for want of switches: a search allowed more
    // may find it.
    bool limited() const { return switchLimited; }
    const std::vector<Action>& found() const { return actions; }

private:
    bool next(std::size_t i)
    {
        if (i == actions.size()) {
            Md5Context end = contexts[i];
            ChainProof::Digest digest {};
            MD5_finish(&end, digest.data());
            return digest == question.boardHead;
        }
        Action& action = actions[i];
        switch (action.type) {
        case Action::Type::Carousel:
            return drop(i, carousels);
        case Action::Type::Hopper:
            return drop(i, hoppers);
        case Action::Type::Escrow:
            for (const uint32_t direction : directions) {
                action.args = {direction};
                if (take(i) || outOfSteps) {
                    return !outOfSteps;
                }
            }
            return false;
        default:
            // An input carries nothing of the host's.
            action.args.clear();
            return take(i);
        }
    }

    static void follow(Course& course, const Action& known)
    {
        const std::vector<Run>& runs = *course.runs;
        for (std::size_t j = course.current; j < runs.size(); ++j) {
            if (runs[j].position == known.args.front()) {
                course.current = j;
                course.started = true;
                if (gaveCoin(known)) {
                    ++course.given[j];
                }
                return;
            }
        }
    }

    // The run the last drop of this kind took first (while it has coins),
    // then each later one: drops never go back to an earlier position, and
    // moving on to a later one is one of the search's switches.
    bool drop(std::size_t i, Course& course)
    {
        Action& action = actions[i];
        const std::vector<Run>& runs = *course.runs;
        const bool gave = gaveCoin(action);
        const std::size_t from = course.current;
        const bool started = course.started;
        for (std::size_t j = from; j < runs.size(); ++j) {
            const bool switches = started && j != from;
            if (switches && switchesLeft == 0) {
                switchLimited = true;
                break;
            }
            if (gave && course.given[j] >= runs[j].coins) {
                continue;
            }
            course.current = j;
            course.started = true;
            switchesLeft -= switches ? 1 : 0;
            if (gave) {
                ++course.given[j];
            }
            action.args = {runs[j].position};
            const bool matched = take(i);
            if (gave) {
                --course.given[j];
            }
            switchesLeft += switches ? 1 : 0;
            course.current = from;
            course.started = started;
            if (matched) {
                return true;
            }
            if (outOfSteps) {
                return false;
            }
        }
        return false;
    }

    bool take(std::size_t i)
    {
        if (steps >= budget) {
            outOfSteps = true;
            return false;
        }
        ++steps;
        contexts[i + 1] = contexts[i];
        hash(contexts[i + 1], Blockchain::actionPart(actions[i]));
        return next(i + 1);
    }

    const ChainProof::Question& question;
    const std::size_t budget;
    std::size_t& steps;
    std::vector<Action> actions;
    // The hash state after the transaction part, the known actions and the
    // first i records.
    std::vector<Md5Context> contexts;
    Course carousels;
    Course hoppers;
    uint32_t directions[2] = {static_cast<uint32_t>(CoinBoard::EscrowDirection::User),
                              static_cast<uint32_t>(CoinBoard::EscrowDirection::Coinbox)};
    std::size_t switchesLeft = 0;
    bool outOfSteps = false;
    bool switchLimited = false;
};

} // namespace

// A plan's runs are the flow's own course: the first record tried follows
// it (each run while it has coins, then the next), and a detour is looked
// for from the last drop backwards. The whole layout bounds no run: there
// records with fewer switches of position come first, so that drops from
// one position, or from a few, are found long before every way of spreading
// them has been tried.
// Each plan searches on a budget of its own: a plan that lies (from a file)
// never eats into the search over the whole layout after it.
ChainProof::Answer ChainProof::prove(const Question& question, std::size_t planBudget, std::size_t layoutBudget)
{
    Answer answer;
    for (const TransactionPlan& plan : question.plans) {
        const auto unbounded = [](const Run& run) { return run.coins == Unlimited; };
        const bool layout = std::any_of(plan.carousels.begin(), plan.carousels.end(), unbounded)
                            || std::any_of(plan.hoppers.begin(), plan.hoppers.end(), unbounded);
        const std::size_t budget = layout ? layoutBudget : planBudget;
        std::size_t steps = 0;
        const std::size_t most = question.records.size();
        for (std::size_t switches = layout ? 0 : most; switches <= most; ++switches) {
            Search search(question, plan, budget, steps, switches);
            const bool proven = search.run();
            if (proven) {
                answer.proven = true;
                answer.actions = search.found();
            }
            if (proven || search.exhausted() || !search.limited()) {
                break;
            }
        }
        answer.steps += steps;
        if (answer.proven) {
            return answer;
        }
    }
    return answer;
}

TransactionPlan ChainProof::everyPosition(const CoinBoard::HardwareConfiguration& layout)
{
    TransactionPlan plan;
    for (const auto& carousel : layout.getCarousels()) {
        plan.carousels.push_back(TransactionPlan::Run {carousel.first, Unlimited});
    }
    for (const auto& hopper : layout.getHoppers()) {
        plan.hoppers.push_back(TransactionPlan::Run {hopper.first, Unlimited});
    }
    return plan;
}

TransactionPlan ChainProof::saleCoins(const std::vector<Action>& known, const std::vector<Action>& records)
{
    PositionMap coins;
    const auto count = [&coins](const Action& action) {
        // An input's record: channel, the peripheral that took the coin, its position.
        if (action.type == Action::Type::Input && action.payload.size() >= 3
            && action.payload[1] == static_cast<uint8_t>(CoinBoard::Peripheral::Type::carousel)) {
            ++coins[action.payload[2]];
        }
    };
    std::for_each(known.begin(), known.end(), count);
    std::for_each(records.begin(), records.end(), count);
    return TransactionPlan(coins, PositionMap());
}
