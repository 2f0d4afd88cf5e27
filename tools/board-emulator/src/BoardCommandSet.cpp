/*
 * Emulates the coin board's command families (device, management, transactions, firmware updater,
 * files) on top of BoardEmulator. The constructor installs one handler per category and command,
 * each wrapped so it reaches this object through a shared Link whose self pointer the destructor
 * clears; serve then applies any outcome a test forced on that command, runs the handler under
 * mutex_ and sends the indications it gathered. Transactions hold actions: untimed ones run at
 * once, timed ones wait in queue_, which advance and a timer thread drain strictly in order. Every
 * test-facing setter changes state_ under the same mutex_, and every handler call runs with
 * link->mutex taken before mutex_.
 */
#include "BoardCommandSet.h"

#include <algorithm>
#include <stdexcept>

#include "CRC.h"
#include "common/MD5.h"

namespace BoardEmu {

namespace {

// Code bytes the board answers with.
constexpr uint8_t Ok = 0x00;
constexpr uint8_t Done = 0x01;
constexpr uint8_t General = 0x80;
constexpr uint8_t BadArgument = 0x81;            // also the updater's and the file store's "format"
constexpr uint8_t Requirements = 0xF0;
constexpr uint8_t FileNotFound = 0x40;
constexpr uint8_t FileSize = 0x83;
constexpr uint8_t FileDescriptor = 0x84;
constexpr uint8_t FileSequence = 0x85;
constexpr uint8_t OtaSize = 0x82;
// These share values with FileSize and FileDescriptor; the command family decides which meaning a
// code byte has.
constexpr uint8_t OtaSequence = 0x83;
constexpr uint8_t OtaXfer = 0x84;

// The most segments a transfer may announce, the largest count that fits the two-byte segment
// numbers.
constexpr uint32_t MaxSegments = 65535;

uint16_t key(uint8_t category, uint8_t command)
{
    // Category in the high byte, command in the low: category 3, command 0x10 gives 0x0310.
    return static_cast<uint16_t>((category << 8) | command);
}

bool familySuccess(uint8_t category, uint8_t code)
{
    if (code == Ok) {
        return true;
    }
    // Done counts as success only in the updater and file families; elsewhere any code but Ok is a
    // failure. serve uses this to decide whether a forced code skips the handler or only relabels
    // its result.
    return code == Done && (category == BoardCommandSet::CategoryOta || category == BoardCommandSet::CategoryFile);
}

uint32_t segmentsFor(uint64_t size)
{
    // Rounds up, so a size one byte past a whole number of segments needs one segment more, and
    // size 0 needs none. The sum is taken in 64 bits so a size near the 32-bit limit does not
    // wrap.
    return static_cast<uint32_t>((size + Board::SegmentSize - 1) / Board::SegmentSize);
}

Answer bare(uint8_t code)
{
    return Answer::code(code);
}

Answer payloadAnswer(const Bytes& payload)
{
    // The payload goes out as it stands, so it must begin with its own code byte, as the records
    // built with Ok in txStatus do.
    Answer a;
    a.payload = payload;
    return a;
}

}  // namespace

BoardCommandSet::BoardCommandSet(BoardEmulator& emulator)
    : emulator_(emulator)
    , link_(std::make_shared<Link>())
{
    // Handlers capture the shared Link, not this, so one the emulator calls after destruction
    // finds self null instead of a freed object.
    link_->self = this;
    // The last argument tells the emulator whether the command must arrive enciphered.
    install(CategoryDevice, 0x00, &BoardCommandSet::deviceInfo, false);
    install(CategoryDevice, 0x02, &BoardCommandSet::deviceId, false);
    install(CategoryDevice, 0x03, &BoardCommandSet::deviceUptime, false);
    // The heartbeats and the reboot stay the emulator's own; wrapped so that forcing reaches them.
    install(CategoryDevice, BoardEmulator::CommandDeviceHeartbeat, &BoardCommandSet::builtin, false);
    install(CategoryManagement, BoardEmulator::CommandMgmtHeartbeat, &BoardCommandSet::builtin, true);
    install(CategoryManagement, BoardEmulator::CommandReboot, &BoardCommandSet::builtin, true);

    install(CategoryManagement, 0x00, &BoardCommandSet::mgmtStatus, true);
    install(CategoryManagement, 0x01, &BoardCommandSet::mgmtBootloaderStatus, true);
    install(CategoryManagement, 0x02, &BoardCommandSet::mgmtClock, true);
    install(CategoryManagement, 0x03, &BoardCommandSet::mgmtSdCard, true);
    install(CategoryManagement, 0x04, &BoardCommandSet::mgmtConfiguration, true);
    install(CategoryManagement, 0x10, &BoardCommandSet::mgmtTransactionStatus, true);
    install(CategoryManagement, 0x11, &BoardCommandSet::mgmtTransactionReset, true);
    install(CategoryManagement, 0x20, &BoardCommandSet::mgmtPeripheralStatus, true);
    install(CategoryManagement, 0x21, &BoardCommandSet::mgmtPeripheralId, true);
    install(CategoryManagement, 0x22, &BoardCommandSet::mgmtPeripheralReset, true);
    install(CategoryManagement, 0x23, &BoardCommandSet::mgmtPeripheralCommand, true);
    install(CategoryManagement, 0xF2, &BoardCommandSet::mgmtScratchpad, true);

    install(CategoryTransaction, 0x00, &BoardCommandSet::txStart, true);
    install(CategoryTransaction, 0x01, &BoardCommandSet::txStatus, true);
    install(CategoryTransaction, 0x02, &BoardCommandSet::txStop, true);
    install(CategoryTransaction, 0x03, &BoardCommandSet::txCancel, true);
    install(CategoryTransaction, 0x10, &BoardCommandSet::txInput, true);
    install(CategoryTransaction, 0x11, &BoardCommandSet::txCarousel, true);
    install(CategoryTransaction, 0x12, &BoardCommandSet::txHopper, true);
    install(CategoryTransaction, 0x13, &BoardCommandSet::txEscrow, true);

    install(CategoryOta, 0x00, &BoardCommandSet::otaStatus, true);
    // The download and every file command go in clear, unlike the other updater commands.
    install(CategoryOta, 0x01, &BoardCommandSet::otaDownload, false);
    install(CategoryOta, 0x02, &BoardCommandSet::otaFlags, true);

    install(CategoryFile, 0x00, &BoardCommandSet::fileOpen, false);
    install(CategoryFile, 0x01, &BoardCommandSet::fileWrite, false);
    install(CategoryFile, 0x02, &BoardCommandSet::fileRead, false);
    install(CategoryFile, 0x03, &BoardCommandSet::fileDelete, false);
    install(CategoryFile, 0x04, &BoardCommandSet::fileChecksum, false);

    // Takes link->mutex before mutex_, the same order as the handler wrappers and serve, so a
    // restart and a request cannot wait on each other.
    emulator_.onRestart([link = link_]() {
        std::lock_guard<std::mutex> guard(link->mutex);
        if (link->self != nullptr) {
            std::lock_guard<std::mutex> lock(link->self->mutex_);
            link->self->state_.restart();
            // An action forgotten with its transaction no longer holds up the queue.
            link->self->queueChanged();
        }
    });
}

// Clearing self first means no handler starts after this point; the timer thread is stopped only
// after that.
BoardCommandSet::~BoardCommandSet()
{
    {
        // Waits for a handler that is running right now.
        std::lock_guard<std::mutex> guard(link_->mutex);
        link_->self = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_ so timerLoop cannot test the flag and then start waiting after the
        // notify has gone.
        timerStop_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
}

void BoardCommandSet::install(uint8_t category, uint8_t command, Handler handler, bool enciphered)
{
    emulator_.setRequiresCipher(category, command, enciphered);
    // The wrapper holds link->mutex for the whole handler, which is what lets the destructor wait
    // for one already running.
    emulator_.setHandler(category, command, [link = link_, category, command, handler](const Request& req) {
        std::lock_guard<std::mutex> guard(link->mutex);
        if (link->self == nullptr) {
            // After destruction every installed command answers as unknown.
            return Answer::code(BoardEmulator::CodeCommandUnknown);
        }
        return link->self->serve(category, command, handler, req);
    });
}

// The forced checks run in order: drop sends nothing; a bare payload replaces the answer; a code
// that is no success for the family is answered alone. In these three cases the handler never
// runs, so state is untouched and any executed hook stays for a later call. Otherwise the handler
// runs and a forced success code, a lost answer or a delay only alter its result.
Answer BoardCommandSet::serve(uint8_t category, uint8_t command, Handler handler, const Request& req)
{
    std::vector<Outgoing> indications;
    Answer answer;
    const std::optional<Forced> forced = takeForced(category, command, req.payload.size());
    if (forced && forced->drop) {
        answer = Answer::none();
    } else if (forced && !forced->code && !forced->lose && forced->delayMs == 0) {
        answer.payload = forced->payload;
    } else if (forced && forced->code && !familySuccess(category, *forced->code)) {
        answer = bare(*forced->code);
    } else {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answer = (this->*handler)(req, indications);
        }
        // Taken only after the handler, outside mutex_ since takeExecutedHook locks it itself; an
        // afterAnswer hook travels with the answer instead of running here.
        if (const std::optional<ExecutedHook> hook = takeExecutedHook(category, command)) {
            if (hook->afterAnswer) {
                answer.afterAnswer.push_back(hook->f);
            } else {
                hook->f();
            }
        }
        // Only a success is relabelled: forcing Done on a file command turns the handler's Ok into
        // Done, but a handler's error code stays.
        if (forced && forced->code && !answer.payload.empty() && familySuccess(category, answer.payload[0])) {
            answer.payload[0] = *forced->code;
        }
        if (forced && forced->lose) {
            // The handler has already changed state; only the answer is withheld.
            answer.noAnswer = true;
        }
        if (forced && forced->delayMs > 0) {
            answer.delayMs = forced->delayMs;
            answer.repeatUnanswered = true;
        }
    }
    // Indications leave after the handler and outside mutex_, since send locks it to read the
    // timing settings.
    send(indications, true);
    return answer;
}

void BoardCommandSet::onExecuted(uint8_t category, uint8_t command, std::function<void()> f, bool afterAnswer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One hook per command: a second call replaces the first before it fires.
    executedHooks_[key(category, command)] = ExecutedHook {std::move(f), afterAnswer};
}

std::optional<BoardCommandSet::ExecutedHook> BoardCommandSet::takeExecutedHook(uint8_t category, uint8_t command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = executedHooks_.find(key(category, command));
    if (it == executedHooks_.end()) {
        return std::nullopt;
    }
    ExecutedHook hook = std::move(it->second);
    executedHooks_.erase(it);
    return hook;
}

// Only the first entry whose length matches (or that takes any length) is looked at. Its skip is
// spent first, then its count: count 2 with skip 1 lets one call through, forces the next two,
// then removes the entry. A count below 1 is never decremented, so such an entry stays until
// clearForced.
std::optional<BoardCommandSet::Forced> BoardCommandSet::takeForced(uint8_t category, uint8_t command, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = forced_.find(key(category, command));
    if (it == forced_.end()) {
        return std::nullopt;
    }
    auto f = std::find_if(it->second.begin(), it->second.end(),
                          [length](const Forced& x) { return x.length == AnyForm || x.length == length; });
    if (f == it->second.end()) {
        return std::nullopt;
    }
    if (f->skip > 0) {
        --f->skip;
        return std::nullopt;
    }
    Forced taken = *f;
    if (f->count > 0 && --f->count == 0) {
        it->second.erase(f);
    }
    return taken;
}

void BoardCommandSet::addForced(uint8_t category, uint8_t command, Forced f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 is dropped here, since takeForced would treat it like an unlimited count.
    if (f.count != 0) {
        forced_[key(category, command)].push_back(std::move(f));
    }
}

void BoardCommandSet::forceCode(uint8_t category, uint8_t command, uint8_t code, int count, int skip, size_t length)
{
    Forced f = Forced::of(count, skip, length);
    f.code = code;
    addForced(category, command, std::move(f));
}

void BoardCommandSet::forceAnswer(uint8_t category, uint8_t command, const Bytes& payload, int count, int skip,
                                  size_t length)
{
    Forced f = Forced::of(count, skip, length);
    f.payload = payload;
    addForced(category, command, std::move(f));
}

void BoardCommandSet::forceNoAnswer(uint8_t category, uint8_t command, int count, int skip, size_t length)
{
    Forced f = Forced::of(count, skip, length);
    f.drop = true;
    addForced(category, command, std::move(f));
}

void BoardCommandSet::loseAnswer(uint8_t category, uint8_t command, int count, int skip, size_t length)
{
    Forced f = Forced::of(count, skip, length);
    f.lose = true;
    addForced(category, command, std::move(f));
}

void BoardCommandSet::delayAnswer(uint8_t category, uint8_t command, int delayMs, int count, int skip,
                                  size_t length)
{
    Forced f = Forced::of(count, skip, length);
    f.delayMs = delayMs;
    addForced(category, command, std::move(f));
}

void BoardCommandSet::clearForced()
{
    std::lock_guard<std::mutex> lock(mutex_);
    forced_.clear();
}

// The delay and timing are copied under mutex_ and the indications sent without it. An immediate
// one always goes without delay; otherwise a configured delay wins, then BeforeAnswer within a
// handler, and sendIndication is the last case.
void BoardCommandSet::send(const std::vector<Outgoing>& indications, bool inHandler)
{
    int delayMs;
    IndicationTiming timing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delayMs = indicationDelayMs_;
        timing = indicationTiming_;
    }
    for (const Outgoing& out : indications) {
        if (out.immediate) {
            emulator_.sendIndicationAfter(out.payload, 0);
        } else if (delayMs > 0) {
            emulator_.sendIndicationAfter(out.payload, delayMs);
        } else if (inHandler && timing == IndicationTiming::BeforeAnswer) {
            emulator_.sendIndicationAfter(out.payload, 0);
        } else {
            emulator_.sendIndication(out.payload);
        }
    }
}

void BoardCommandSet::setIndicationDelay(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative delay is taken as none.
    indicationDelayMs_ = ms < 0 ? 0 : ms;
}

void BoardCommandSet::setIndicationTiming(IndicationTiming timing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    indicationTiming_ = timing;
}

// ---- Peripherals -------------------------------------------------------------------------

void BoardCommandSet::setPeripheralStatus(uint8_t type, uint8_t position, uint8_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.peripheral(type, position).status = status;
}

void BoardCommandSet::setPeripheralId(uint8_t type, uint8_t position, const PeripheralIdBytes& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.peripheral(type, position).id = id;
}

void BoardCommandSet::setPeripheralFault(uint8_t type, uint8_t position, uint8_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.peripheral(type, position).fault = status;
}

void BoardCommandSet::clearPeripheralFault(uint8_t type, uint8_t position)
{
    // A fault status of 0 means no fault.
    setPeripheralFault(type, position, 0);
}

void BoardCommandSet::refusePeripheralReset(uint8_t type, uint8_t position, uint8_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.peripheral(type, position).resetRefusal = code;
}

void BoardCommandSet::acceptPeripheralReset(uint8_t type, uint8_t position)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.peripheral(type, position).resetRefusal.reset();
}

void BoardCommandSet::setDrumError(uint8_t position, DrumError kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    BoardPeripheral& p = state_.peripheral(Board::PeripheralCarousel, position);
    p.drum = kind;
    // Clears an earlier align request so it cannot clear the new drum error.
    p.alignRequested = false;
}

uint8_t BoardCommandSet::peripheralStatus(uint8_t type, uint8_t position) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.peripherals.find({type, position});
    // Reads without creating an entry: an unknown peripheral reports PeripheralOk.
    return it == state_.peripherals.end() ? Board::PeripheralOk : it->second.reportedStatus();
}

// ---- Stock, scripts, cancel, restart, chain ----------------------------------------------

void BoardCommandSet::setCarouselStock(uint8_t position, uint32_t coins)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.carouselStock[position] = coins;
}

void BoardCommandSet::setHopperStock(uint8_t position, uint32_t coins)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.hopperStock[position] = coins;
}

void BoardCommandSet::clearStock()
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.carouselStock.clear();
    state_.hopperStock.clear();
}

std::optional<uint32_t> BoardCommandSet::carouselStock(uint8_t position) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.carouselStock.find(position);
    return it == state_.carouselStock.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::optional<uint32_t> BoardCommandSet::hopperStock(uint8_t position) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.hopperStock.find(position);
    return it == state_.hopperStock.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

void BoardCommandSet::scriptActions(uint8_t type, uint8_t position, const std::vector<ActionResult>& results)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Inputs carry no argument and append looks them up with 0, so all input scripts share
    // position 0 whatever position is given.
    auto& queue = scripts_[{type, type == Board::ActionInput ? uint8_t(0) : position}];
    queue.insert(queue.end(), results.begin(), results.end());
}

void BoardCommandSet::clearScripts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

// Callers already hold mutex_; the result is consumed from the front, one per action.
std::optional<ActionResult> BoardCommandSet::takeScripted(uint8_t type, uint8_t position)
{
    auto it = scripts_.find({type, type == Board::ActionInput ? uint8_t(0) : position});
    if (it == scripts_.end() || it->second.empty()) {
        return std::nullopt;
    }
    ActionResult r = it->second.front();
    it->second.pop_front();
    return r;
}

void BoardCommandSet::setFinishedCancelCode(uint8_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    finishedCancelCode_ = code;
}

void BoardCommandSet::landCoinBeforeNextCancel(uint8_t channel, uint8_t type, uint8_t position)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A single coin, held until the next single-action cancel, which consumes it even when it
    // lands nowhere.
    coinBeforeCancel_ = Bytes{channel, type, position};
}

void BoardCommandSet::setRestartForgetsTransaction(bool forget)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.restartForgetsTransaction = forget;
}

// Queued work for the transaction is dropped and its pending actions cancelled; the indications
// for that are never sent. With keepNamed the board still names the finished transaction as
// current.
bool BoardCommandSet::timeOutOpenTransaction(bool keepNamed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    BoardTransaction* t = state_.current();
    if (t == nullptr) {
        return false;
    }
    std::vector<Outgoing> unsent;
    unqueue(t->id, std::nullopt);
    cancelPending(*t, unsent);
    t->state |= Board::TransactionTimedOut;
    state_.finishTransaction(*t);
    if (keepNamed) {
        state_.currentTransaction = t->id;
    }
    return true;
}

void BoardCommandSet::powerCut(int ms)
{
    emulator_.powerCut(ms);
}

void BoardCommandSet::replace(int ms)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set before the power cut so that the restart it causes forgets the open
        // transaction.
        state_.nextRestartForgetsTransaction = true;
    }
    emulator_.powerCut(ms);
}

void BoardCommandSet::silence(int ms)
{
    emulator_.silence(ms);
}

void BoardCommandSet::replayNextRequest()
{
    emulator_.replayNextRequest();
}

void BoardCommandSet::restartOnNext(uint8_t category, uint8_t command)
{
    emulator_.restartOnNext(category, command);
}

Digest16 BoardCommandSet::chainHead() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.chainHead;
}

void BoardCommandSet::setBoardTampered(bool tampered)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.tampered = tampered;
}

void BoardCommandSet::setIndications(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    indications_ = on;
}

void BoardCommandSet::indicateSdCard(uint8_t state)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.sdCard = state;
    }
    // Sent directly, whether or not indications_ is on.
    emulator_.sendIndication({Board::IndicationSdCard, state});
}

void BoardCommandSet::indicateTamper(uint8_t type, uint8_t position)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.peripheral(type, position).tamper = 1;
    }
    emulator_.sendIndication({Board::IndicationTamper, type, position});
}

bool BoardCommandSet::insertCoin(uint8_t channel, uint8_t type, uint8_t position)
{
    // Completes the oldest waiting input with Ok and Done; false when no transaction is open or
    // none waits.
    return finishInput(Board::ActionOk, Board::ActionDone, {channel, type, position});
}

bool BoardCommandSet::finishInput(uint8_t code, uint8_t state, const Bytes& payload)
{
    std::vector<Outgoing> indications;
    bool finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished = finishOldestInput(code, state, payload, indications, false);
    }
    // inHandler is false, so BeforeAnswer timing plays no part for coins from outside.
    send(indications, false);
    return finished;
}

bool BoardCommandSet::finishOldestInput(uint8_t code, uint8_t state, const Bytes& payload,
                                        std::vector<Outgoing>& ind, bool immediate)
{
    BoardTransaction* t = state_.current();
    if (t == nullptr) {
        return false;
    }
    // A scripted input waiting for its turn takes no coin from outside.
    auto it = std::find_if(t->actions.begin(), t->actions.end(), [this, t](const BoardAction& a) {
        return a.type == Board::ActionInput && a.pending() && !queued(t->id, static_cast<size_t>(&a - t->actions.data()));
    });
    if (it == t->actions.end()) {
        return false;
    }
    // Only a result below General without the error bit counts the coin in the machine's stock.
    if (code < General && (state & Board::ActionError) == 0) {
        state_.addCoin(payload);
    }
    finishAction(*t, static_cast<size_t>(it - t->actions.begin()), code, state, payload, ind, immediate);
    return true;
}

void BoardCommandSet::setRefuseMissingFiles(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.refuseMissingOnOpen = on;
}

void BoardCommandSet::storeFile(const std::string& name, const Bytes& content)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.storeFile(name, content);
}

std::optional<Bytes> BoardCommandSet::fileContent(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.files.find(name);
    if (it == state_.files.end() || !it->second.exists) {
        return std::nullopt;
    }
    return it->second.content;
}

// ---- Device ------------------------------------------------------------------------------

Answer BoardCommandSet::deviceInfo(const Request& req, std::vector<Outgoing>&)
{
    // Arguments start at offset 2, so a request without arguments is exactly 2 bytes; any other
    // length is a format error.
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    return Answer::code(Ok, state_.infoPayload());
}

Answer BoardCommandSet::deviceId(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    return Answer::code(Ok, Bytes(state_.deviceId.begin(), state_.deviceId.end()));
}

Answer BoardCommandSet::deviceUptime(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    Bytes data;
    // Seconds since start in four bytes after the code.
    putLe(data, state_.uptimeSeconds(), 4);
    return Answer::code(Ok, data);
}

Answer BoardCommandSet::builtin(const Request& req, std::vector<Outgoing>&)
{
    return emulator_.builtinAnswer(req);
}

// ---- Management --------------------------------------------------------------------------

Answer BoardCommandSet::mgmtStatus(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    return Answer::code(Ok, {state_.statusFlags, state_.busHealth});
}

// Shared by the management and updater status commands: a two-byte status word, the text, and a
// closing zero byte.
Answer BoardCommandSet::bootloaderStatusAnswer() const
{
    Bytes data;
    putLe(data, state_.bootloaderStatus, 2);
    data.insert(data.end(), state_.bootloaderText.begin(), state_.bootloaderText.end());
    data.push_back(0);
    return Answer::code(Ok, data);
}

Answer BoardCommandSet::mgmtBootloaderStatus(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    return bootloaderStatusAnswer();
}

Answer BoardCommandSet::mgmtClock(const Request& req, std::vector<Outgoing>&)
{
    // Six bytes set the clock from the four at offset 2 and answer the new value; two bytes only
    // read it.
    if (req.payload.size() == 6) {
        state_.setClock(static_cast<uint32_t>(getLe(req.payload, 2, 4)));
    } else if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    Bytes data;
    putLe(data, state_.clockSeconds(), 4);
    return Answer::code(Ok, data);
}

Answer BoardCommandSet::mgmtSdCard(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    return Answer::code(Ok, {state_.sdCard});
}

Answer BoardCommandSet::mgmtConfiguration(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    Bytes data{state_.configuration, state_.devices};
    data.insert(data.end(), state_.layoutHash.begin(), state_.layoutHash.end());
    return Answer::code(Ok, data);
}

Answer BoardCommandSet::mgmtTransactionStatus(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    Bytes data;
    // Eight bytes of the current transaction id (0 when none), one tamper byte, then the chain
    // head digest.
    putLe(data, state_.currentTransaction, 8);
    data.push_back(state_.tampered ? 1 : 0);
    data.insert(data.end(), state_.chainHead.begin(), state_.chainHead.end());
    return Answer::code(Ok, data);
}

Answer BoardCommandSet::mgmtTransactionReset(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    // nextTransactionId is left alone, so ids keep rising across a reset; emptying the queue wakes
    // waitForActions.
    state_.currentTransaction = 0;
    state_.transactions.clear();
    queue_.clear();
    queueChanged();
    state_.chainHead.fill(0);
    state_.tampered = false;
    return bare(Ok);
}

Answer BoardCommandSet::mgmtPeripheralStatus(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 4) {
        return bare(BadArgument);
    }
    const BoardPeripheral& p = state_.peripheral(req.payload[2], req.payload[3]);
    return Answer::code(Ok, {p.reportedStatus(), p.tamper});
}

Answer BoardCommandSet::mgmtPeripheralId(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 4) {
        return bare(BadArgument);
    }
    const BoardPeripheral& p = state_.peripheral(req.payload[2], req.payload[3]);
    // An all-zero identifier means the peripheral has none.
    const bool none = std::all_of(p.id.begin(), p.id.end(), [](uint8_t b) { return b == 0; });
    if (none) {
        // A peripheral without identifier answers with the code byte alone.
        return bare(Ok);
    }
    return Answer::code(Ok, Bytes(p.id.begin(), p.id.end()));
}

Answer BoardCommandSet::mgmtPeripheralReset(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 4) {
        return bare(BadArgument);
    }
    BoardPeripheral& p = state_.peripheral(req.payload[2], req.payload[3]);
    // A refusal answers its code and resets nothing.
    if (p.resetRefusal) {
        return bare(*p.resetRefusal);
    }
    p.status = 0;
    p.tamper = 0;
    // A ClearedByAlign drum clears only when an align command came first: setDrumError, then the
    // align command, then this reset.
    if (p.drum == DrumError::ClearedByAlign && p.alignRequested) {
        p.drum = DrumError::None;
        p.alignRequested = false;
    }
    return bare(Ok);
}

Answer BoardCommandSet::mgmtPeripheralCommand(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 5) {
        return bare(BadArgument);
    }
    BoardPeripheral& p = state_.peripheral(req.payload[2], req.payload[3]);
    // An align command is only noted while the drum has an error, so one sent beforehand does not
    // count.
    if (req.payload[2] == Board::PeripheralCarousel && req.payload[4] == Board::CommandAlignCarousel &&
        p.drum != DrumError::None) {
        p.alignRequested = true;
    }
    return bare(Ok);
}

Answer BoardCommandSet::mgmtScratchpad(const Request& req, std::vector<Outgoing>&)
{
    const Bytes& p = req.payload;
    // Byte 3 is the slot, checked before byte 2, the operation; a set carries its four-byte value
    // at offset 4, eight bytes in all.
    if (p.size() < 4 || p[3] >= state_.scratchpad.size()) {
        return bare(BadArgument);
    }
    uint32_t& slot = state_.scratchpad[p[3]];
    uint32_t value = 0;
    switch (p[2]) {
    case 0x00:   // get
        if (p.size() != 4) {
            return bare(BadArgument);
        }
        value = slot;
        break;
    case 0x01:   // set
        if (p.size() != 8) {
            return bare(BadArgument);
        }
        slot = static_cast<uint32_t>(getLe(p, 4, 4));
        value = slot;
        break;
    case 0x02:   // clear: answers the word it held
        if (p.size() != 4) {
            return bare(BadArgument);
        }
        value = slot;
        slot = 0;
        break;
    default:
        return bare(BadArgument);
    }
    Bytes data;
    putLe(data, value, 4);
    return Answer::code(Ok, data);
}

// ---- Transactions ------------------------------------------------------------------------

Answer BoardCommandSet::txStart(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    // Only one transaction may be open at a time.
    if (state_.current() != nullptr) {
        return bare(Requirements);
    }
    Bytes data;
    putLe(data, open(), 8);
    return Answer::code(Ok, data);
}

// The uuid is the MD5 of the eight-byte id followed by the device id, so the same id on the same
// board always yields the same uuid; the transaction keeps the chain head it opened on.
uint64_t BoardCommandSet::open()
{
    BoardTransaction t;
    t.id = state_.nextTransactionId++;
    t.timestamp = state_.clockSeconds();
    Bytes seed;
    putLe(seed, t.id, 8);
    seed.insert(seed.end(), state_.deviceId.begin(), state_.deviceId.end());
    t.uuid = Common::MD5::calculate(seed);
    t.head = state_.chainHead;
    t.state = Board::TransactionActive;
    state_.transactions[t.id] = t;
    state_.currentTransaction = t.id;
    return t.id;
}

Answer BoardCommandSet::txStatus(const Request& req, std::vector<Outgoing>&)
{
    // 10 bytes: the transaction's record; 11 bytes: one action's record.
    const Bytes& p = req.payload;
    // 10 bytes are the 2 leading bytes and the eight-byte id; 11 add a one-based action index.
    if (p.size() != 10 && p.size() != 11) {
        return bare(BadArgument);
    }
    BoardTransaction* t = state_.transaction(getLe(p, 2, 8));
    if (t == nullptr) {
        return bare(BadArgument);
    }
    if (p.size() == 10) {
        return payloadAnswer(BoardState::transactionRecord(Ok, *t));
    }
    const uint8_t index = p[10];
    // Indexes are one-based: 0 or anything past the last action is a format error.
    if (index == 0 || index > t->actions.size()) {
        return bare(BadArgument);
    }
    return payloadAnswer(BoardState::actionRecord(Ok, t->id, index, t->actions[index - 1]));
}

// The indication carries the one-based index and is only gathered while indications_ is on;
// immediate passes through to send.
void BoardCommandSet::finishAction(BoardTransaction& t, size_t index, uint8_t code, uint8_t state,
                                   const Bytes& payload, std::vector<Outgoing>& ind, bool immediate)
{
    BoardAction& a = t.actions[index];
    a.code = code;
    a.state = state;
    a.payload = payload;
    if (indications_) {
        ind.push_back(
            {BoardState::actionRecord(Board::IndicationAction, t.id, static_cast<uint8_t>(index + 1), a), immediate});
    }
}

void BoardCommandSet::cancelPending(BoardTransaction& t, std::vector<Outgoing>& ind)
{
    for (size_t i = 0; i < t.actions.size(); ++i) {
        if (t.actions[i].pending()) {
            finishAction(t, i, Board::ActionInterrupt, Board::ActionCancelled, {}, ind);
        }
    }
}

// A finished transaction is left alone and still answered Ok. With stopCutsActions queued actions
// are dropped and cancelled; otherwise runOut first runs the whole queue, other transactions'
// actions included, before the rest is cancelled. The transaction's own indication follows those
// of its actions.
void BoardCommandSet::finish(BoardTransaction& t, std::vector<Outgoing>& ind)
{
    if (t.finished()) {
        return;
    }
    if (stopCutsActions_) {
        // Cut short below, with the pending inputs.
        unqueue(t.id, std::nullopt);
    } else {
        runOut(t.id, std::nullopt, ind);
    }
    cancelPending(t, ind);
    state_.finishTransaction(t);
    if (indications_) {
        ind.push_back({BoardState::transactionRecord(Board::IndicationTransaction, t), false});
    }
}

Answer BoardCommandSet::txStop(const Request& req, std::vector<Outgoing>& ind)
{
    if (req.payload.size() != 10) {
        return bare(BadArgument);
    }
    BoardTransaction* t = state_.transaction(getLe(req.payload, 2, 8));
    if (t == nullptr) {
        return bare(BadArgument);
    }
    finish(*t, ind);
    return bare(Ok);
}

Answer BoardCommandSet::txCancel(const Request& req, std::vector<Outgoing>& ind)
{
    // 14 bytes (id and four zero bytes): the whole transaction; 11 bytes (id, index): one action.
    const Bytes& p = req.payload;
    if (p.size() != TransactionCancelForm && p.size() != ActionCancelForm) {
        return bare(BadArgument);
    }
    BoardTransaction* t = state_.transaction(getLe(p, 2, 8));
    if (t == nullptr) {
        return bare(BadArgument);
    }
    if (p.size() == TransactionCancelForm) {
        // The whole-transaction form must end in four zero bytes.
        if (getLe(p, 10, 4) != 0) {
            return bare(BadArgument);
        }
        finish(*t, ind);
        return bare(Ok);
    }
    // The coin is consumed by any single-action cancel but only lands when the cancel names the
    // current transaction.
    if (coinBeforeCancel_) {
        // The coin was there first: its report leaves before the cancel's answer.
        const Bytes coin = *coinBeforeCancel_;
        coinBeforeCancel_.reset();
        if (t->id == state_.currentTransaction) {
            finishOldestInput(Board::ActionOk, Board::ActionDone, coin, ind, true);
        }
    }
    const uint8_t index = p[10];
    if (index == 0 || index > t->actions.size()) {
        return bare(BadArgument);
    }
    // Cancelling an action that already ended answers finishedCancelCode_ and changes nothing.
    if (!t->actions[index - 1].pending()) {
        return bare(finishedCancelCode_);
    }
    // A queued action is not cut unless stopCutsActions is on: everything ahead of it and then the
    // action itself run to their end, and the cancel answers as for a finished action.
    if (queued(t->id, index - 1) && !stopCutsActions_) {
        runOut(t->id, index - 1, ind);
        return bare(finishedCancelCode_);
    }
    // A waiting action, or a queued one when cuts are on, is cancelled; advance then starts the
    // next in line.
    unqueue(t->id, index - 1);
    finishAction(*t, index - 1, Board::ActionInterrupt, Board::ActionCancelled, {}, ind);
    advance(Clock::now(), ind);
    return bare(Ok);
}

Answer BoardCommandSet::addAction(const Request& req, std::vector<Outgoing>& ind, uint8_t type, bool withArgument)
{
    const Bytes& p = req.payload;
    // Inputs take no argument, 10 bytes; drops and escrow moves add a one-byte argument, 11 bytes.
    if (p.size() != (withArgument ? 11u : 10u)) {
        return bare(BadArgument);
    }
    BoardTransaction* t = state_.transaction(getLe(p, 2, 8));
    if (t == nullptr) {
        return bare(BadArgument);
    }
    // Only the current, unfinished transaction takes actions.
    if (t->finished() || state_.currentTransaction != t->id) {
        return bare(Requirements);
    }
    // At most 255 actions, since the one-based index must fit one byte.
    if (t->actions.size() >= 255) {
        return bare(General);
    }
    const size_t index = append(*t, type, withArgument, withArgument ? p[10] : 0, ind);
    return Answer::code(Ok, {static_cast<uint8_t>(index + 1)});
}

size_t BoardCommandSet::append(BoardTransaction& t, uint8_t type, bool withArgument, uint8_t argument,
                               std::vector<Outgoing>& ind)
{
    BoardAction a;
    a.type = type;
    if (withArgument) {
        a.args.push_back(argument);
    }
    t.actions.push_back(a);
    const size_t index = t.actions.size() - 1;
    const std::optional<ActionResult> scripted = takeScripted(type, argument);
    // A scripted result without the finished bit just sets that state: the action neither runs nor
    // queues and stays pending until cancelled or cut.
    if (scripted && (scripted->state & Board::ActionFinished) == 0) {
        t.actions[index].state = scripted->state;
        return index;
    }
    if (!scripted && type == Board::ActionInput) {
        // Waits for a coin (insertCoin) or the host's cancel.
        t.actions[index].state = Board::ActionWaiting;
        return index;
    }
    // Action times are indexed by the type's low two bits.
    const int ms = actionTimeMs_[type & 3];
    // Runs at once only with no time and an empty queue, so an untimed action still waits its turn
    // behind queued ones, as a 0 ms entry that runs right after them.
    if (ms <= 0 && queue_.empty()) {
        run(t, index, scripted, ind);
        return index;
    }
    // Queued first; advance may start it, or run it at once when it is due.
    t.actions[index].state = Board::ActionQueued;
    Queued q;
    q.id = t.id;
    q.index = index;
    q.ms = ms;
    q.scripted = scripted;
    queue_.push_back(q);
    advance(Clock::now(), ind);
    return index;
}

// A scripted success moves coins like a real run: an input adds its coin, a drop takes one from
// stock, an escrow move takes none. A scripted failure is recorded as given and moves nothing.
// Unscripted, a drop that finds no coin fails with CoinError and Failed. A drop that succeeds puts
// its coin into escrow, tagged with its type and position; an escrow move hands the argument to
// moveEscrow.
void BoardCommandSet::run(BoardTransaction& t, size_t index, const std::optional<ActionResult>& scripted,
                          std::vector<Outgoing>& ind)
{
    const BoardAction& a = t.actions[index];
    const uint8_t type = a.type;
    const uint32_t argument = a.args.empty() ? 0 : a.args[0];
    ActionResult result;
    if (scripted) {
        result = *scripted;
        // Only an action the board ran without an error moves a coin: one it
        // interrupted, would not run, or finished without running moves none.
        const bool success = result.code == Board::ActionOk && (result.state & Board::ActionError) == 0
                              && (result.state & Board::ActionExecute) != 0;
        if (success && type == Board::ActionInput) {
            state_.addCoin(result.payload);
        } else if (success && type != Board::ActionEscrow) {
            (void)state_.takeCoin(type, static_cast<uint8_t>(argument));
        }
        if (!success) {
            finishAction(t, index, result.code, result.state, result.payload, ind);
            return;
        }
    } else if (type != Board::ActionEscrow && !state_.takeCoin(type, static_cast<uint8_t>(argument))) {
        finishAction(t, index, Board::ActionCoinError, Board::ActionFailed, {}, ind);
        return;
    }
    if (type == Board::ActionEscrow) {
        state_.moveEscrow(argument);
    } else if (type != Board::ActionInput) {
        state_.escrow.push_back({type, static_cast<uint8_t>(argument), 0});
    }
    finishAction(t, index, result.code, result.state, result.payload, ind);
}

// ---- Timed actions -----------------------------------------------------------------------

void BoardCommandSet::setActionTime(uint8_t type, int ms)
{
    // Types above ActionEscrow are refused rather than indexed past the table.
    if (type > Board::ActionEscrow) {
        throw std::invalid_argument("BoardCommandSet::setActionTime: no such action type");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    actionTimeMs_[type] = ms < 0 ? 0 : ms;
    // The timer thread starts with the first positive time and lives until the destructor.
    if (ms > 0 && !timer_.joinable()) {
        timer_ = std::thread(&BoardCommandSet::timerLoop, this);
    }
}

void BoardCommandSet::setStopCutsActions(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopCutsActions_ = on;
}

bool BoardCommandSet::waitForActions(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True once the queue is empty within the timeout; queueChanged wakes it.
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return queue_.empty(); });
}

BoardAction* BoardCommandSet::unfinished(const Queued& q)
{
    BoardTransaction* t = state_.transaction(q.id);
    // Null when the transaction is gone or finished, the index is out of range, or the action is
    // no longer pending.
    if (t == nullptr || t->finished() || q.index >= t->actions.size() || !t->actions[q.index].pending()) {
        return nullptr;
    }
    return &t->actions[q.index];
}

// Actions run one at a time: the front starts when it reaches the front, due ms later, and the
// loop stops at the first not yet due. Two 100 ms actions queued at t start and end at t and
// t+100, then t+100 and t+200; the second starts at the same now the first ended.
void BoardCommandSet::advance(Clock::time_point now, std::vector<Outgoing>& ind)
{
    // A restart that forgot the transaction, a reset or the board's own time-out may have
    // ended queued actions behind the queue's back.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [this](const Queued& q) { return !unfinished(q); }),
                 queue_.end());
    while (!queue_.empty()) {
        Queued& q = queue_.front();
        if (!q.running) {
            q.running = true;
            q.due = now + std::chrono::milliseconds(q.ms);
            unfinished(q)->state = Board::ActionRunning;
        }
        if (q.due > now) {
            break;
        }
        const Queued done = q;
        queue_.pop_front();
        run(*state_.transaction(done.id), done.index, done.scripted, ind);
    }
    queueChanged();
}

// Runs entries front to back without waiting for their due time, other transactions' entries
// included. With upTo it stops after that entry of id; without, it empties the queue.
void BoardCommandSet::runOut(uint64_t id, std::optional<size_t> upTo, std::vector<Outgoing>& ind)
{
    while (!queue_.empty()) {
        const Queued q = queue_.front();
        queue_.pop_front();
        if (unfinished(q) != nullptr) {
            run(*state_.transaction(q.id), q.index, q.scripted, ind);
        }
        if (upTo && q.id == id && q.index == *upTo) {
            break;
        }
    }
    // What is left starts now.
    advance(Clock::now(), ind);
}

bool BoardCommandSet::queued(uint64_t id, size_t index) const
{
    return std::any_of(queue_.begin(), queue_.end(),
                       [id, index](const Queued& q) { return q.id == id && q.index == index; });
}

void BoardCommandSet::unqueue(uint64_t id, std::optional<size_t> index)
{
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [id, index](const Queued& q) { return q.id == id && (!index || q.index == *index); }),
                 queue_.end());
    queueChanged();
}

// The timer is woken to recompute its wait on every change; idle_ only when the queue is empty.
void BoardCommandSet::queueChanged()
{
    timerWake_.notify_all();
    if (queue_.empty()) {
        idle_.notify_all();
    }
}

// Holds mutex_ except while waiting, which is why it sends through sendHeld: send would lock
// mutex_ again.
void BoardCommandSet::timerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!timerStop_) {
        std::vector<Outgoing> indications;
        advance(Clock::now(), indications);
        sendHeld(indications);
        if (queue_.empty()) {
            timerWake_.wait(lock);
        } else {
            // advance has always started the front entry, so its due time is set; queueChanged
            // wakes the wait early.
            timerWake_.wait_until(lock, queue_.front().due);
        }
    }
}

// For callers holding mutex_: reads the delay directly, and BeforeAnswer timing does not apply
// here.
void BoardCommandSet::sendHeld(const std::vector<Outgoing>& indications)
{
    for (const Outgoing& out : indications) {
        if (out.immediate) {
            emulator_.sendIndicationAfter(out.payload, 0);
        } else if (indicationDelayMs_ > 0) {
            emulator_.sendIndicationAfter(out.payload, indicationDelayMs_);
        } else {
            emulator_.sendIndication(out.payload);
        }
    }
}

// ---- Another sender, coins ---------------------------------------------------------------

std::optional<uint8_t> BoardCommandSet::appendAction(uint8_t type, uint8_t argument)
{
    // Only drops and escrow moves; an input from here would have no coin to wait for.
    if (type != Board::ActionCarousel && type != Board::ActionHopper && type != Board::ActionEscrow) {
        throw std::invalid_argument("BoardCommandSet::appendAction: a drop or an escrow move only");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    BoardTransaction* t = state_.current();
    // No open transaction or a full one gives nullopt; otherwise the action's one-based index.
    if (t == nullptr || t->actions.size() >= 255) {
        return std::nullopt;
    }
    std::vector<Outgoing> indications;
    const size_t index = append(*t, type, true, argument, indications);
    sendHeld(indications);
    return static_cast<uint8_t>(index + 1);
}

// As txStart, but from the test side: nullopt while a transaction is open.
std::optional<uint64_t> BoardCommandSet::openTransaction()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.current() != nullptr) {
        return std::nullopt;
    }
    return open();
}

// As txStop on the current transaction; nullopt when none is open.
std::optional<uint64_t> BoardCommandSet::stopTransaction()
{
    std::lock_guard<std::mutex> lock(mutex_);
    BoardTransaction* t = state_.current();
    if (t == nullptr) {
        return std::nullopt;
    }
    const uint64_t id = t->id;
    std::vector<Outgoing> indications;
    finish(*t, indications);
    sendHeld(indications);
    return id;
}

BoardCommandSet::CoinCounts BoardCommandSet::coinCounts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Coins in escrow, in the coin box and returned, in that order.
    return {state_.escrow.size(), state_.coinbox.size(), state_.returned.size()};
}

Answer BoardCommandSet::txInput(const Request& req, std::vector<Outgoing>& ind)
{
    return addAction(req, ind, Board::ActionInput, false);
}

Answer BoardCommandSet::txCarousel(const Request& req, std::vector<Outgoing>& ind)
{
    return addAction(req, ind, Board::ActionCarousel, true);
}

Answer BoardCommandSet::txHopper(const Request& req, std::vector<Outgoing>& ind)
{
    return addAction(req, ind, Board::ActionHopper, true);
}

Answer BoardCommandSet::txEscrow(const Request& req, std::vector<Outgoing>& ind)
{
    return addAction(req, ind, Board::ActionEscrow, true);
}

// ---- Firmware updater --------------------------------------------------------------------

Answer BoardCommandSet::otaStatus(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    return bootloaderStatusAnswer();
}

Answer BoardCommandSet::otaFlags(const Request& req, std::vector<Outgoing>&)
{
    // 2 bytes: read the option word; 4 bytes: write it.
    if (req.payload.size() == 4) {
        state_.bootloaderFlags = static_cast<uint16_t>(getLe(req.payload, 2, 2));
    } else if (req.payload.size() != 2) {
        return bare(BadArgument);
    }
    Bytes data;
    putLe(data, state_.bootloaderFlags, 2);
    return Answer::code(Ok, data);
}

// Segment 0 is the 14-byte header: size at 4, CRC at 8, count at 12, the count matching
// segmentsFor(size). A header restarts any transfer; a size of 0 with count 0 goes straight to the
// check on an empty image. Data segments must come in order, each full or the remainder last.
Answer BoardCommandSet::otaDownload(const Request& req, std::vector<Outgoing>&)
{
    const Bytes& p = req.payload;
    if (p.size() < 4) {
        return bare(BadArgument);
    }
    BoardFirmwareTransfer& fw = state_.firmware;
    const uint16_t segment = static_cast<uint16_t>(getLe(p, 2, 2));
    if (segment == 0) {
        if (p.size() != 14) {
            return bare(BadArgument);
        }
        const uint32_t size = static_cast<uint32_t>(getLe(p, 4, 4));
        const uint16_t count = static_cast<uint16_t>(getLe(p, 12, 2));
        if (segmentsFor(size) > MaxSegments || count != segmentsFor(size)) {
            return bare(BadArgument);
        }
        fw = BoardFirmwareTransfer{};
        fw.active = true;
        fw.size = size;
        fw.crc = static_cast<uint32_t>(getLe(p, 8, 4));
        fw.segments = count;
        fw.next = 1;
        if (count != 0) {
            return bare(Ok);
        }
    } else {
        // The reset after the last segment makes any further data segment out of sequence until a
        // new header.
        if (!fw.active || segment != fw.next) {
            return bare(OtaSequence);
        }
        // Each segment is a full SegmentSize, except the last, which holds what remains.
        const size_t expected = std::min<size_t>(Board::SegmentSize, fw.size - fw.image.size());
        if (p.size() - 4 != expected) {
            return bare(OtaSize);
        }
        fw.image.insert(fw.image.end(), p.begin() + 4, p.end());
        ++fw.next;
        if (segment != fw.segments) {
            return bare(Ok);
        }
    }
    // The whole image is there.
    const uint32_t crc = CRC::CRC32_update(0xFFFFFFFF, fw.image);
    // A good image is kept as acceptedImage and answered with Done; a mismatch gives OtaXfer; both
    // end the transfer.
    const bool good = crc == fw.crc;
    if (good) {
        state_.acceptedImage = fw.image;
    }
    fw = BoardFirmwareTransfer{};
    return bare(good ? Done : OtaXfer);
}

// ---- Files -------------------------------------------------------------------------------

Answer BoardCommandSet::fileOpen(const Request& req, std::vector<Outgoing>&)
{
    const Bytes& p = req.payload;
    // The name runs from offset 2 to one closing zero with none inside; a 3-byte request opens the
    // empty name.
    if (p.size() < 3 || p.back() != 0 || std::find(p.begin() + 2, p.end() - 1, 0) != p.end() - 1) {
        return bare(BadArgument);
    }
    const std::string name(p.begin() + 2, p.end() - 1);
    auto it = state_.files.find(name);
    const bool exists = it != state_.files.end() && it->second.exists;
    // A missing file opens unless refuseMissingOnOpen is set; opening alone does not make it
    // exist.
    if (!exists && state_.refuseMissingOnOpen) {
        return bare(FileNotFound);
    }
    // A wrapped descriptor would name two files at once.
    if (state_.descriptors.count(name) == 0 && state_.descriptors.size() >= Board::MaxDescriptors) {
        return bare(FileDescriptor);
    }
    return Answer::code(Ok, {state_.descriptorFor(name)});
}

Answer BoardCommandSet::fileWrite(const Request& req, std::vector<Outgoing>&)
{
    const Bytes& p = req.payload;
    if (p.size() < 5) {
        return bare(BadArgument);
    }
    BoardFile* f = state_.fileByDescriptor(p[2]);
    if (f == nullptr) {
        return bare(FileDescriptor);
    }
    // Byte 2 is the descriptor and bytes 3 and 4 the segment; the header adds the size at 5 and
    // the count at 9, 11 bytes in all.
    const uint16_t segment = static_cast<uint16_t>(getLe(p, 3, 2));
    if (segment == 0) {
        if (p.size() != 11) {
            return bare(BadArgument);
        }
        const uint32_t size = static_cast<uint32_t>(getLe(p, 5, 4));
        const uint16_t count = static_cast<uint16_t>(getLe(p, 9, 2));
        if (segmentsFor(size) > MaxSegments || count != segmentsFor(size)) {
            return bare(FileSize);
        }
        // A new header restarts the transfer; the file exists from now on.
        f->exists = true;
        f->writing = count != 0;
        f->size = size;
        f->segments = count;
        f->next = 1;
        f->staging.clear();
        // A header with count 0 empties the file at once; otherwise the old content stays until
        // the last segment arrives.
        if (count == 0) {
            f->content.clear();
        }
        return bare(Ok);
    }
    // Data needs a header first and must come in order.
    if (!f->writing || segment != f->next) {
        return bare(FileSequence);
    }
    const size_t expected = std::min<size_t>(Board::SegmentSize, f->size - f->staging.size());
    if (p.size() - 5 != expected) {
        return bare(FileSize);
    }
    f->staging.insert(f->staging.end(), p.begin() + 5, p.end());
    ++f->next;
    // The last segment replaces the content in one step, so a transfer cut short leaves the old
    // content readable.
    if (segment == f->segments) {
        f->content = f->staging;
        f->staging.clear();
        f->writing = false;
    }
    return bare(Ok);
}

Answer BoardCommandSet::fileRead(const Request& req, std::vector<Outgoing>&)
{
    const Bytes& p = req.payload;
    if (p.size() != 5) {
        return bare(BadArgument);
    }
    BoardFile* f = state_.fileByDescriptor(p[2]);
    if (f == nullptr) {
        return bare(FileDescriptor);
    }
    if (!f->exists) {
        return bare(FileNotFound);
    }
    const uint16_t segment = static_cast<uint16_t>(getLe(p, 3, 2));
    const uint32_t count = segmentsFor(f->content.size());
    // Segment 0 answers the content's size in four bytes and its segment count in two; reads see
    // committed content only, never staging.
    if (segment == 0) {
        Bytes data;
        putLe(data, f->content.size(), 4);
        putLe(data, count, 2);
        return Answer::code(Ok, data);
    }
    if (segment > count) {
        return bare(FileSequence);
    }
    // Segment n holds bytes (n-1)*SegmentSize up to the next boundary or the end of the content.
    const size_t begin = (segment - 1) * Board::SegmentSize;
    const size_t end = std::min(begin + Board::SegmentSize, f->content.size());
    return Answer::code(Ok, Bytes(f->content.begin() + begin, f->content.begin() + end));
}

Answer BoardCommandSet::fileDelete(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 3) {
        return bare(BadArgument);
    }
    BoardFile* f = state_.fileByDescriptor(req.payload[2]);
    if (f == nullptr) {
        return bare(FileDescriptor);
    }
    if (!f->exists) {
        return bare(FileNotFound);
    }
    *f = BoardFile{};
    return bare(Ok);
}

Answer BoardCommandSet::fileChecksum(const Request& req, std::vector<Outgoing>&)
{
    if (req.payload.size() != 3) {
        return bare(BadArgument);
    }
    BoardFile* f = state_.fileByDescriptor(req.payload[2]);
    if (f == nullptr) {
        return bare(FileDescriptor);
    }
    if (!f->exists) {
        return bare(FileNotFound);
    }
    // The MD5 of the committed content, as sixteen bytes after the code.
    const Digest16 digest = Common::MD5::calculate(f->content);
    return Answer::code(Ok, Bytes(digest.begin(), digest.end()));
}

}  // namespace BoardEmu
