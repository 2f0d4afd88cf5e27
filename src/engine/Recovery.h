#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "coinboard/HardwareConfiguration.h"
#include "engine/TransactionPlan.h"
#include "register/Interface.h"

// Whose transaction a board transaction is, by one rule for every look at
// the board's records (the start's take-over, the board's set-up after a
// restart, a settings restart, the stop's, a running flow's): the board's
// records stand in for the register only for a transaction this side's files
// name. That is the register's last transaction, or the next one the board
// opened while the intent on disk says a start of this side was about to go
// out after it (the disk refused the opening record). A transaction whose
// every action this side sent the register's memory holds has nothing for
// them to stand in for: every action goes into the memory before its command
// goes out.
class Recovery
{
public:
    Recovery(const Register::Interface& books, const CoinBoard::HardwareConfiguration& layout);

    // The intent of a start about to go out for flow, after the register's
    // last transaction.
    nlohmann::json intent(const char* flow, const TransactionPlan& plan) const;

    // Whether the board's records may stand in for the register's in
    // transaction id.
    bool standsIn(uint64_t id) const;
    // Whether the intent the register holds names transaction id.
    bool intentNames(uint64_t id) const;

    // The plan the files name for transaction id: its record's, or the
    // intent's. One that no one request asks is none; `ignored` then quotes
    // it, cut short, for the log.
    TransactionPlan plan(uint64_t id, std::string& ignored) const;

    // The register's memory holds every action this side sent in
    // transaction id (this process opened it, took it in as another
    // sender's, or register/set loaded it).
    void heldInMemory(uint64_t id);

private:
    const Register::Interface& books;
    const CoinBoard::HardwareConfiguration& layout;
    std::atomic<uint64_t> held {0};
};
