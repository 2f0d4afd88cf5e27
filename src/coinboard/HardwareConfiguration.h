#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "coinboard/Peripheral.h"
#include "common/ErrorCode.h"
#include "common/Logger.h"

namespace tinyxml2 {
class XMLElement;
}

namespace CoinBoard {

struct Carousel
{
    uint8_t channel = 0;    // coin channel whose coins the carousel stores
    uint64_t capacity = 0;  // coins it holds at most
    bool inhibit = false;
};

struct Hopper
{
    uint64_t capacity = 0;
    bool inhibit = false;
    bool requireId = false;
};

struct Coinbox
{
    uint64_t capacity = 0;
    bool requireId = false;
};

struct Line
{
    uint8_t channel = 0;
    bool inhibit = false;
};

// The machine's coin hardware layout, read once from "coin_config.xml",
// with the MD5 digest of the file as stored (the board reports the digest
// of its own copy). It never changes after construction; users keep copies.
class HardwareConfiguration : public Common::Logger
{
public:
    using Digest = std::array<uint8_t, 16>;

    static constexpr uint8_t CarouselPositions = 6;
    static constexpr uint8_t HopperPositions = 3;
    static constexpr uint8_t ValidatorLines = 6;
    // The most actions one board transaction may hold.
    static constexpr uint64_t TransactionActionLimit = 80;

    // Nothing read: result code 402.
    HardwareConfiguration();
    // Reads, hashes and parses the file. Never throws for anything in the
    // file; the outcome is getErrorCode(): 0 read, 402 no file, 403 not
    // well-formed XML, 406 the layout breaks a rule (one error line says which).
    explicit HardwareConfiguration(const std::string& path);

    HardwareConfiguration(const HardwareConfiguration&) = default;
    HardwareConfiguration& operator=(const HardwareConfiguration&) = default;
    ~HardwareConfiguration() override;

    const std::map<Peripheral::Position, Carousel>& getCarousels() const;
    const std::map<Peripheral::Position, Hopper>& getHoppers() const;
    const std::set<Peripheral::OptoPosition>& getOptos() const;
    const std::map<uint8_t, uint64_t>& getChannelValues() const;
    const Coinbox& getCoinbox() const;
    uint64_t getEscrowCapacity() const;
    uint64_t getCoinLimit() const;
    uint64_t getMultiplier() const;
    Digest getHash() const;
    Common::ErrorCode getErrorCode() const;
    uint64_t getTransactionActionLimit() const;

    // The published view; hopperChannels holds the coin channel learned for
    // each hopper position (null in the view where none is known).
    nlohmann::json toJson(const std::map<Peripheral::Position, uint8_t>& hopperChannels = {}) const;

private:
    void read();
    bool readCurrency(const tinyxml2::XMLElement* currency);
    bool readParams(const tinyxml2::XMLElement* params);
    bool readOptos(const tinyxml2::XMLElement* devices);
    bool readCarousels(const tinyxml2::XMLElement* devices);
    bool readHoppers(const tinyxml2::XMLElement* devices);
    bool readCoinbox(const tinyxml2::XMLElement* devices);
    bool readEscrow(const tinyxml2::XMLElement* devices);
    bool readValidator(const tinyxml2::XMLElement* devices);

    std::string path;
    Digest hash {};
    Common::ErrorCode errorCode = Common::ErrorCode::ConfigNotFound;
    bool validatorReject = false;
    Coinbox coinbox;
    std::map<Peripheral::Position, Carousel> carousels;
    std::map<Peripheral::Position, Hopper> hoppers;
    std::map<uint8_t, Line> validatorLines;
    std::set<Peripheral::OptoPosition> optos;
    uint64_t escrowCapacity = 0;
    uint64_t coinLimit = 0;
    std::map<uint8_t, uint64_t> channelValues;
    std::string currencyName;
    uint64_t multiplier = 0;
};

} // namespace CoinBoard
