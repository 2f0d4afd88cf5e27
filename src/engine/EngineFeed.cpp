// The feed: an operator fills the carousels with coins. Each coin a carousel
// takes is booked straight into its stock; a coin that lands in the escrow is
// handed back at once. The feed restarts its board transaction silently
// before the transaction reaches the board's limits, and runs until it is
// stopped, stopped by the peripheral supervisor or the raised tamper flag,
// or fails.

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include <algorithm>

#include "common/TamperedReason.h"

namespace {

using EngineShared::ecName;

} // namespace

// ---- Start -------------------------------------------------------------------------

Common::ErrorCode Engine::transactionFeedStart()
{
    Operations::Ticket feed;
    const Common::ErrorCode refused = checkFlowStart(Operations::Kind::Feed, feed);
    if (refused != Common::Success) {
        return refused;
    }
    FlowStart start;
    start.name = "Feed Start";
    start.hold = FlowHold::UntilEnd;
    start.flow = [this](uint64_t id, Operations::Ticket& running) { transactionLogicFeedStart(id, running); };
    start.dropped = [this](Common::ErrorCode) {
        transactionFeedAutoStopped.emit(Common::General, PositionMap(), StorageMap(), StorageMap());
    };
    return startFlow(std::move(start), std::move(feed));
}

// ---- The feed flow ---------------------------------------------------------------------

void Engine::transactionLogicFeedStart(uint64_t id, Operations::Ticket& feed)
{
    const uint64_t coinLimit = hardwareConfiguration.getCoinLimit();
    const uint64_t actionLimit = hardwareConfiguration.getTransactionActionLimit();
    log(Log::Info, "%s", "");
    log(Log::Info, "## Flow FeedAsync: start (coin_limit=%zu, action_limit=%zu)", static_cast<size_t>(coinLimit),
        static_cast<size_t>(actionLimit));

    const PositionMap startCounts = coinRegister.getCarousels();
    StorageMap returned;
    StorageMap lostEscrow;
    // Coins and board actions of the current board transaction.
    uint64_t coins = 0;
    uint64_t actions = 0;
    // A cancel of the feed's input the board refused, when the engine's
    // stop ended that input: the feed did not end as its stop asked. (The
    // flow's own give-up ends it as a failure anyway; a cancel the board
    // takes after all, as the flag's, ends it as asked.)
    std::optional<Common::ErrorCode> refusedCancel;

    // The feed's end, announced once. A stop the client asked for and was
    // answered for ends on its own completion, whatever ended the feed after
    // it (a failure, the flag, a board gone silent); any other end is an
    // automatic stop. The ticket is settled first: a stop asked from then
    // on finds no feed to stop, so none is answered without its completion.
    const auto announceEnd = [&](Common::ErrorCode code) {
        feed.finish();
        const PositionMap inserted = withoutZeros(coinRegister.getCarousels() - startCounts);
        if (feed.stopAsked() && !feed.stopIsAutomatic()) {
            transactionFeedFinished.emit(code, inserted, returned, lostEscrow);
        } else {
            transactionFeedAutoStopped.emit(code, inserted, returned, lostEscrow);
        }
    };
    const auto finish = [&](Common::ErrorCode code) {
        transactionPackagedStop(id, false);
        announceEnd(code);
    };

    // The flag raised while the feed runs (a booking the disk refused, the
    // board, a peripheral): the feed stops by itself with what it booked,
    // as after the supervisor's stop; its own stop is refused on a tampered
    // register.
    const auto tamperStop = [&] {
        log(Log::Error, "## Flow FeedAsync: autostop - %s", ecName(Common::TransactionTampered).c_str());
        finish(Common::TransactionTampered);
    };

    for (;;) {
        if (feed.stopAsked()) {
            // The supervisor's stop between two inputs ends the feed as when
            // it cancels the pending one.
            if (feed.stopIsAutomatic()) {
                log(Log::Error, "## Flow FeedAsync: autostop - %s", ecName(Common::ActionCanceled).c_str());
                finish(Common::ActionCanceled);
                return;
            }
            break;
        }
        if (coinRegister.isTampered()) {
            tamperStop();
            return;
        }
        // A transaction that holds nothing yet is never restarted: with a
        // coin limit of 0 the feed would otherwise restart without end.
        if (actions > 0 && (actions + 2 >= actionLimit || coins >= coinLimit)) {
            log(Log::Info,
                "## Flow FeedAsync: silent restart, reached limit (coin_limit=%zu, action_limit=%zu, coin_count=%zu, "
                "action_count=%zu(+2))",
                static_cast<size_t>(coinLimit), static_cast<size_t>(actionLimit), static_cast<size_t>(coins),
                static_cast<size_t>(actions));
            Common::ErrorCode ec = transactionPackagedStop(id, false);
            if (ec == Common::Success && stopping) {
                // The engine stops: no transaction is opened any more, and
                // the feed ends as when it is stopped.
                log(Log::Info, "## Flow FeedAsync: engine stopping");
                feed.finish();
                transactionFeedFinished.emit(refusedCancel.value_or(Common::Success),
                                             withoutZeros(coinRegister.getCarousels() - startCounts), returned,
                                             lostEscrow);
                log(Log::Info, "## Flow FeedAsync: done");
                return;
            }
            if (ec == Common::Success && coinRegister.isTampered()) {
                // The stop raised the flag: no transaction is opened on it.
                tamperStop();
                return;
            }
            if (ec == Common::Success) {
                ec = transactionPackagedStart("Feed");
                feed.setTransaction(coinRegister.getLastTransactionId());
            }
            if (ec != Common::Success) {
                raiseTamper(TamperCause::FeedRestartFailed);
                announceEnd(ec);
                return;
            }
            id = coinRegister.getLastTransactionId();
            coins = 0;
            actions = 0;
        }

        const auto input = static_cast<uint8_t>(coinRegister.getActionCount() + 1);
        const Common::ErrorCode e = transactionPackagedInput(id, true);
        if (stopping && !refusedCancel) {
            refusedCancel = inputCancelRefusal(id, input);
        }
        if (e == Common::ActionCanceled) {
            if (feed.stopIsAutomatic()) {
                log(Log::Error, "## Flow FeedAsync: autostop - %s", ecName(e).c_str());
                finish(e);
                return;
            }
            if (!feed.stopAsked() && coinRegister.isTampered()) {
                tamperStop();
                return;
            }
            log(Log::Info, "## Flow FeedAsync: stopped");
            break;
        }
        if (e != Common::Success) {
            log(Log::Error, "## Flow FeedAsync: failed - %s", ecName(e).c_str());
            raiseTamper(TamperCause::FeedInputFailed);
            finish(e);
            return;
        }

        const StorageMap escrow = coinRegister.getPhysicalEscrow();
        const auto coin =
            std::find_if(escrow.begin(), escrow.end(), [](const auto& entry) { return entry.second > 0; });
        if (coin == escrow.end()) {
            ++coins;
            ++actions;
            continue;
        }
        const Common::ErrorCode h = transactionPackagedEscrow(id, CoinBoard::EscrowDirection::User);
        if (h != Common::Success) {
            raiseTamper(TamperCause::FeedEscrowReturnFailed);
            if (coinRegister.getPhysicalEscrow().total() == 0) {
                lostEscrow[coin->first] = 1;
            }
            log(Log::Error, "## Flow FeedAsync: failed - %s", ecName(h).c_str());
            finish(h);
            return;
        }
        returned += escrow;
        coinRejected.emit(coin->first, CoinBoard::Peripheral::Type::escrow, 0);
        actions += 2;
    }

    // The requested stop.
    const Common::ErrorCode stopped = transactionPackagedStop(id, false);
    announceEnd(refusedCancel.value_or(stopped));
    log(Log::Info, "## Flow FeedAsync: done");
    log(Log::Info, "%s", "");
}

// ---- Stop --------------------------------------------------------------------------------

Common::ErrorCode Engine::transactionFeedStop()
{
    if (coinRegister.isTampered()) {
        return Common::TransactionTampered;
    }
    // The stop is the feed's: a sale's input is never cancelled for it.
    if (!operations.isRunning(Operations::Kind::Feed)) {
        log(Log::Warning, " - Stop: No feed in progress");
        return Common::TransactionNotFound;
    }
    if (!coinRegister.hasActiveTransaction()) {
        log(Log::Warning, " - Stop: No transaction in progress");
        return Common::TransactionNotFound;
    }
    if (!coinRegister.hasActions()) {
        log(Log::Warning, " - Stop: No actions found");
        return Common::TransactionInProgress;
    }
    if (!coinRegister.isLastActionInput()) {
        log(Log::Warning, " - Stop: Last action is not Input");
        return Common::TransactionInProgress;
    }

    // Not under pauseMutex: a flow's input command holds it until the board
    // has answered, which on a silent board takes half a minute, and the
    // stop is answered at once. Of two stops at once only one is passed on;
    // the feed's next input either sees the request or is pushed before the
    // worker, which takes pauseMutex, cancels it.
    uint64_t id = 0;
    switch (operations.askStop(Operations::Kind::Feed, false, &id)) {
    case Operations::StopAsk::NotRunning:
        log(Log::Warning, " - Stop: No feed in progress");
        return Common::TransactionNotFound;
    case Operations::StopAsk::Already:
        log(Log::Warning, " - Stop: Already requested");
        return Common::TransactionInProgress;
    case Operations::StopAsk::Asked:
        break;
    }
    if (!spawnWorker([this, id] { transactionLogicFeedStop(id); })) {
        log(Log::Error, "Feed Stop: engine stopping, stop not passed on");
        return Common::General;
    }
    return Common::Success;
}

// Cancels the pending input of the feed whose stop was asked, so that the
// flow takes it. Only an input that is still pending is cancelled, by its
// own index: a coin may land meanwhile, and the flow then moves on to an
// escrow return that must not be cancelled in its place.
Common::ErrorCode Engine::transactionLogicFeedStop(uint64_t id)
{
    std::lock_guard<std::mutex> pause(pauseMutex);
    if (id == 0 || coinRegister.getLastTransactionId() != id || !coinRegister.hasActiveTransaction()
        || !coinRegister.hasActions() || !coinRegister.isLastActionInput() || coinRegister.isLastActionDone()) {
        return Common::Success;
    }
    return cancelPendingInput(id, static_cast<uint8_t>(coinRegister.getActionCount()),
                              TamperCause::FeedStopCancelRefused);
}
