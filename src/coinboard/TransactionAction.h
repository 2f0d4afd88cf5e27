#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"

namespace CoinBoard {
namespace Transaction {

// One step of a board transaction as the board reports it.
class Action
{
public:
    enum class Type : uint8_t {
        Input = 0,
        Carousel = 1,
        Hopper = 2,
        Escrow = 3,
    };

    // Result codes from 0x80 up are errors.
    enum class Code : uint8_t {
        Ok = 0x00,
        Interrupt = 0x40,
        Inhibit = 0x41,
        GeneralError = 0x80,
        ArgumentError = 0x81,
        HardwareError = 0x82,
        CoinError = 0x83,
    };

    // The board's one-byte action state; unnamed bits are kept as they came.
    class State
    {
    public:
        static constexpr uint8_t Init = 0x01;
        static constexpr uint8_t Execute = 0x02;
        static constexpr uint8_t Finished = 0x04;
        static constexpr uint8_t Stop = 0x08;
        static constexpr uint8_t Error = 0x80;

        State(uint8_t bits = 0);

        uint8_t value() const;

        bool isPending() const;
        bool isInitialized() const;
        bool isExecuted() const;
        bool isFinished() const;
        bool isStopped() const;
        bool hasError() const;

        nlohmann::json toJson() const;

        bool operator==(const State& other) const;
        bool operator!=(const State& other) const;

    private:
        uint8_t bits;
    };

    // Byte that ecToByte gives for a result code the board has no code for.
    static constexpr uint8_t NoCodeByte = 0xFF;

    Type type = Type::Input;
    Code code = Code::Ok;
    State state;
    std::vector<uint8_t> payload;
    std::vector<uint32_t> args;

    static std::string typeToStr(Type type);
    static std::string codeToStr(Code code);
    static Common::ErrorCode codeToEc(Code code);
    static uint8_t ecToByte(Common::ErrorCode ec);

    // The board reports the action failed: its error bit, or a result code
    // from 0x80 up.
    bool failed() const;

    nlohmann::json toJson() const;

    // Reads the JSON form; on the first fault writes one error line and
    // returns false, leaving the fields read before it with their new values.
    bool fromJson(const nlohmann::json& j);

    bool operator==(const Action& other) const;
    bool operator!=(const Action& other) const;
};

} // namespace Transaction
} // namespace CoinBoard
