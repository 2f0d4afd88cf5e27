/*
 * Holds the emulated coin board's state and turns parts of it into the byte layouts the board
 * reports. Clocks are kept as offsets from steady and system time. Coins move from stock limits
 * into the escrow and then to the coin box or back to the user. Descriptors are handed out per
 * file name. Finishing a transaction hashes its chain record into `chainHead`, so transactions
 * must be finished in the order the chain should record them. `restart` resets what a reboot loses
 * and installs an accepted firmware image.
 */
#include "BoardState.h"

#include <cstdint>
#include <ctime>

#include "common/MD5.h"

namespace BoardEmu {

namespace {

// Where a firmware image may carry its 140-byte header, and the header's fields.
constexpr size_t HeaderOffsets[] = {0x100, 0x3100, 0x5100};
constexpr size_t HeaderWindow = 256;
constexpr uint32_t HeaderMagic = 0xC0DEB10C;
constexpr size_t HeaderVersionOffset = 68;

int64_t systemSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// Writes `width` bytes, least significant first, so `putLe(out, 0x0102, 2)` appends 02 01; any
// width beyond 8 only appends zeros.
void putLe(Bytes& out, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value & 0xFF));
        value >>= 8;
    }
}

// Inverse of `putLe`; the caller must make sure `offset + width` lies within `in`.
uint64_t getLe(const Bytes& in, size_t offset, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
    }
    return value;
}

// Gives every board the same `deviceId` by default: 0xD0, 0xD1, and so on for each of its bytes.
BoardState::BoardState()
    : bootTime(std::chrono::steady_clock::now())
{
    for (size_t i = 0; i < deviceId.size(); ++i) {
        deviceId[i] = static_cast<uint8_t>(0xD0 + i);
    }
}

// Each text field ends with a NUL byte, while the firmware version and hardware revision go in as
// single raw bytes after the name they follow.
Bytes BoardState::infoPayload() const
{
    Bytes out;
    auto text = [&out](const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    };
    text(firmwareName);
    out.push_back(firmwareVersion);
    text(hardwareName);
    out.push_back(hardwareRevision);
    text(buildType);
    text(buildDate);
    text(gitHash);
    return out;
}

// Uses the steady clock, so changing the system clock or calling `setClock` does not move uptime.
uint32_t BoardState::uptimeSeconds() const
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - bootTime).count());
}

uint32_t BoardState::clockSeconds() const
{
    return static_cast<uint32_t>(systemSeconds() + clockOffset);
}

// Stores only the difference from system time: `setClock(1000)` at system second 5000 gives offset
// -4000, and 10 seconds later `clockSeconds` returns 1010.
void BoardState::setClock(uint32_t seconds)
{
    clockOffset = static_cast<int64_t>(seconds) - systemSeconds();
}

uint8_t BoardPeripheral::reportedStatus() const
{
    if (fault != 0) {
        return fault;
    }
    if (drum != DrumError::None) {
        return Board::CarouselDrumError;
    }
    return status;
}

BoardPeripheral& BoardState::peripheral(uint8_t type, uint8_t position)
{
    // `operator[]` creates a default peripheral (status 0, no fault) on first lookup, so this
    // never fails.
    return peripherals[{type, position}];
}

// Returns true without taking anything for action types other than carousel and hopper, and for
// positions without a stock entry. With `hopperStock[2] == 1`, the first call takes the coin and
// the second returns false.
bool BoardState::takeCoin(uint8_t actionType, uint8_t position)
{
    std::map<uint8_t, uint32_t>* stock = nullptr;
    if (actionType == Board::ActionCarousel) {
        stock = &carouselStock;
    } else if (actionType == Board::ActionHopper) {
        stock = &hopperStock;
    } else {
        return true;
    }
    auto it = stock->find(position);
    if (it == stock->end()) {
        return true;
    }
    if (it->second == 0) {
        return false;
    }
    --it->second;
    return true;
}

void BoardState::addCoin(const Bytes& coinPayload)
{
    // The payload is read as channel, peripheral type, position. A coin taken by the escrow is
    // recorded as a user input with that position and channel.
    if (coinPayload.size() >= 3 && coinPayload[1] == Board::PeripheralEscrow) {
        escrow.push_back({Board::ActionInput, coinPayload[2], coinPayload[0]});
        return;
    }
    if (coinPayload.size() < 3 || coinPayload[1] != Board::PeripheralCarousel) {
        return;
    }
    auto it = carouselStock.find(coinPayload[2]);
    // A carousel without an entry is unlimited and stays so; a limited count stops at UINT32_MAX
    // instead of wrapping to 0.
    if (it != carouselStock.end() && it->second < UINT32_MAX) {
        ++it->second;
    }
}

void BoardState::moveEscrow(uint32_t direction)
{
    // Only direction 1 goes to the coin box; every other value counts as returned. An empty escrow
    // moves nothing.
    std::vector<BoardCoin>& to = direction == 1 ? coinbox : returned;
    to.insert(to.end(), escrow.begin(), escrow.end());
    escrow.clear();
}

uint8_t BoardState::descriptorFor(const std::string& name)
{
    auto it = descriptors.find(name);
    if (it != descriptors.end()) {
        return it->second;
    }
    // Descriptors are never removed, so the count plus 3 is always unused: the first name gets 3
    // and the second gets 4. Callers must stay under `Board::MaxDescriptors` for the byte to stay
    // unique.
    const uint8_t descriptor = static_cast<uint8_t>(descriptors.size() + Board::FirstDescriptor);
    descriptors[name] = descriptor;
    names[descriptor] = name;
    return descriptor;
}

BoardFile* BoardState::fileByDescriptor(uint8_t descriptor)
{
    auto it = names.find(descriptor);
    if (it == names.end()) {
        return nullptr;
    }
    // A descriptor whose name has no file yet gets a default entry with `exists` false, so a known
    // descriptor never yields null.
    return &files[it->second];
}

void BoardState::storeFile(const std::string& name, const Bytes& content)
{
    BoardFile& f = files[name];
    f.exists = true;
    f.content = content;
    f.writing = false;
}

BoardTransaction* BoardState::transaction(uint64_t id)
{
    auto it = transactions.find(id);
    return it == transactions.end() ? nullptr : &it->second;
}

BoardTransaction* BoardState::current()
{
    // A board may keep naming its last transaction once it has finished.
    BoardTransaction* t = currentTransaction == 0 ? nullptr : transaction(currentTransaction);
    // Also null when the id was dropped from `transactions`, as a restart can do.
    return t != nullptr && !t->finished() ? t : nullptr;
}

Bytes BoardState::chainRecord(const BoardTransaction& t, const Digest16& previousHead) const
{
    // Layout: id (8), timestamp (4), device id (16), previous head (16), state (1). Each action
    // then adds an argument count, four 4-byte arguments padded with zeros, type, state, code,
    // payload length and payload. One action with no payload gives 45 + 21 = 66 bytes.
    Bytes record;
    putLe(record, t.id, 8);
    putLe(record, t.timestamp, 4);
    record.insert(record.end(), deviceId.begin(), deviceId.end());
    record.insert(record.end(), previousHead.begin(), previousHead.end());
    record.push_back(t.state);
    for (const BoardAction& a : t.actions) {
        // The count byte records every argument, but at most the first four are written.
        record.push_back(static_cast<uint8_t>(a.args.size()));
        for (size_t i = 0; i < 4; ++i) {
            putLe(record, i < a.args.size() ? a.args[i] : 0, 4);
        }
        record.push_back(a.type);
        record.push_back(a.state);
        record.push_back(a.code);
        record.push_back(static_cast<uint8_t>(a.payload.size()));
        record.insert(record.end(), a.payload.begin(), a.payload.end());
    }
    return record;
}

void BoardState::finishTransaction(BoardTransaction& t)
{
    if (t.finished()) {
        return;
    }
    bool error = false;
    for (const BoardAction& a : t.actions) {
        error = error || a.failed();
    }
    // Example: an active transaction (0x01) with one failed action becomes 0x02 | 0x04 | 0x80 =
    // 0x86.
    t.state = static_cast<uint8_t>((t.state & ~Board::TransactionActive) | Board::TransactionStop |
                                   Board::TransactionFinished | (error ? Board::TransactionError : 0));
    // The record must be hashed with the old head before `chainHead` is overwritten; that is what
    // links each transaction to the one finished before it.
    const Bytes record = chainRecord(t, chainHead);
    chainHead = Common::MD5::calculate(record);
    t.head = chainHead;
    if (currentTransaction == t.id) {
        currentTransaction = 0;
    }
}

// Fixed 48 bytes: tag, id, timestamp, uuid, head, state, dirty flag and action count.
Bytes BoardState::transactionRecord(uint8_t first, const BoardTransaction& t)
{
    Bytes out;
    out.push_back(first);
    putLe(out, t.id, 8);
    putLe(out, t.timestamp, 4);
    out.insert(out.end(), t.uuid.begin(), t.uuid.end());
    out.insert(out.end(), t.head.begin(), t.head.end());
    out.push_back(t.state);
    out.push_back(t.dirty ? 1 : 0);
    out.push_back(static_cast<uint8_t>(t.actions.size()));
    return out;
}

// 13 bytes followed by the payload, which carries no length prefix, so it must be the last field.
Bytes BoardState::actionRecord(uint8_t first, uint64_t id, uint8_t index, const BoardAction& a)
{
    Bytes out;
    out.push_back(first);
    putLe(out, id, 8);
    out.push_back(index);
    out.push_back(a.type);
    out.push_back(a.state);
    out.push_back(a.code);
    out.insert(out.end(), a.payload.begin(), a.payload.end());
    return out;
}

void BoardState::restart()
{
    bootTime = std::chrono::steady_clock::now();
    scratchpad.fill(0);
    // The one-shot flag is honoured and cleared even when no transaction is open.
    if ((restartForgetsTransaction || nextRestartForgetsTransaction) && currentTransaction != 0) {
        transactions.erase(currentTransaction);
        currentTransaction = 0;
    }
    nextRestartForgetsTransaction = false;
    // Transfers in progress are lost; what was written completely stays on the card.
    firmware = BoardFirmwareTransfer{};
    for (auto& entry : files) {
        entry.second.writing = false;
        entry.second.staging.clear();
    }
    // The image is evaluated once and then dropped. A bad header reports an error but leaves
    // `firmwareVersion` as it was.
    if (acceptedImage) {
        const Bytes& image = *acceptedImage;
        bool found = false;
        for (size_t offset : HeaderOffsets) {
            // Offsets rise, so once one header window does not fit, none of the later ones can.
            if (image.size() < offset + HeaderWindow) {
                break;
            }
            if (getLe(image, offset, 4) == HeaderMagic) {
                // Only the low byte of the 4-byte version field is kept.
                firmwareVersion = static_cast<uint8_t>(getLe(image, offset + HeaderVersionOffset, 4));
                found = true;
                break;
            }
        }
        bootloaderStatus = found ? Board::UpdateOk : Board::InvalidFirmwareHeader;
        bootloaderText = found ? "update ok" : "invalid firmware header";
        acceptedImage.reset();
    }
    auto layout = files.find(layoutFileName);
    // Without the layout file, the previous hash stays.
    if (layout != files.end() && layout->second.exists) {
        layoutHash = Common::MD5::calculate(layout->second.content);
    }
}

}  // namespace BoardEmu
