#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "coinboard/HardwareConfiguration.h"
#include "coinboard/HardwareId.h"
#include "engine/TransactionPlan.h"
#include "register/Interface.h"

// Whose transaction a board transaction is, by one rule for every look at
// the board's records (the start's take-over, the board's set-up after a
// restart, a settings restart, the stop's, a running flow's, the status
// poll's). In a running process the register's memory is the whole truth:
// every action this side sends goes into it before its command goes out, so
// an action the board holds that the memory lacks is another sender's, in
// every transaction, one a lost start of this process opened included. The
// board's records stand in for the register only for what a power cut took
// from memory: at the process start, for the transactions the files name as
// the process found them, until the start's take-over of each is done. That
// is the register's last transaction, or the first one the board opened
// after it while the intent on disk says a start was about to go out after
// it (the disk refused the opening record, or the power went before it).
class Recovery
{
public:
    // The board's transaction and chain head as this side last read them.
    struct BoardMark {
        uint64_t id = 0;
        CoinBoard::HardwareId head {};
    };

    Recovery(const Register::Interface& books, const CoinBoard::HardwareConfiguration& layout);

    // The files as this process found them: called once, at its start,
    // before anything looks at the board.
    void processStart();

    // The intent of a start about to go out for flow, after the register's
    // last transaction, with the board's transaction and head read before
    // it when they are known.
    nlohmann::json intent(const char* flow, const TransactionPlan& plan, const std::optional<BoardMark>& board) const;

    // Whether the board's records may stand in for the register's in
    // transaction id.
    bool standsIn(uint64_t id) const;
    // Whether the intent the process found names transaction id: the first
    // the board opened after the files' last, while that intent stands.
    bool intentNames(uint64_t id) const;

    // The plan the files name for transaction id: its record's, or the
    // intent's. One that no one request asks is none; `ignored` then quotes
    // it, cut short, for the log.
    TransactionPlan plan(uint64_t id, std::string& ignored) const;

    // The start's take-over took transaction id into the register as the
    // one the intent names.
    void adopted(uint64_t id);
    // The register's memory holds every action this side sent in
    // transaction id (its take-over is done, this process opened it, took
    // it in as another sender's, or register/set loaded it): the board's
    // records stand in for nothing of it any more.
    void heldInMemory(uint64_t id);
    // Register/set loaded the books: the files of the start name nothing
    // any more.
    void booksLoaded();

private:
    bool intentNamesLocked(uint64_t id) const;

    const Register::Interface& books;
    const CoinBoard::HardwareConfiguration& layout;
    mutable std::mutex mutex;
    // Under mutex: the files as the process found them.
    bool started = false;
    uint64_t filesLast = 0;
    bool lastDone = true;
    nlohmann::json startIntent;
    bool intentDone = true;
    // The board's transaction the intent read before its start went out.
    std::optional<uint64_t> boardBefore;
    // The transaction the start's take-over took in as the intent's.
    uint64_t named = 0;
};
