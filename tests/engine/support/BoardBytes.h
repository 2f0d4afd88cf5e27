/*
 * Turns the host's parser and peripheral enumerations into single bytes, so that a test can
 * compare them directly with the payload bytes the emulated board records. Every constant here is
 * computed at compile time from those enumerations, so the tests follow any change in the host's
 * own values.
 */
#pragma once

#include <cstdint>

#include "coinboard/Parser.h"
#include "coinboard/Peripheral.h"

// The command bytes and peripheral types the engine tests script and count
// on the emulated board, taken from the host's own names for them.
namespace EngineTest {

// Each helper is constexpr, so the constants below are fixed at compile time; the cast keeps only
// the enumerator's value.
constexpr uint8_t categoryByte(CoinBoard::Parser::CommandCategories category)
{
    return static_cast<uint8_t>(category);
}
constexpr uint8_t commandByte(CoinBoard::Parser::Commands command) { return static_cast<uint8_t>(command); }
constexpr uint8_t typeByte(CoinBoard::Peripheral::Type type) { return static_cast<uint8_t>(type); }

using Category = CoinBoard::Parser::CommandCategories;
using Command = CoinBoard::Parser::Commands;

// A category byte is a request's first payload byte and a command byte its second, as the
// fixture's commandKeys pairs them; txCommands filters requests on Tx.
constexpr uint8_t Tx = categoryByte(Category::Transaction);
constexpr uint8_t TxStart = commandByte(Command::TransactionStart);
constexpr uint8_t TxStatus = commandByte(Command::TransactionStatus);
constexpr uint8_t TxStop = commandByte(Command::TransactionStop);
constexpr uint8_t TxCancel = commandByte(Command::TransactionCancel);
constexpr uint8_t TxInput = commandByte(Command::TransactionActionInput);
constexpr uint8_t TxCarousel = commandByte(Command::TransactionActionCarousel);
constexpr uint8_t TxHopper = commandByte(Command::TransactionActionHopper);
constexpr uint8_t TxEscrow = commandByte(Command::TransactionActionEscrow);

constexpr uint8_t Mgmt = categoryByte(Category::Management);
constexpr uint8_t MgmtTransactionStatus = commandByte(Command::ManagementTransactionStatus);
constexpr uint8_t MgmtTransactionReset = commandByte(Command::ManagementTransactionReset);
constexpr uint8_t MgmtPeripheralStatus = commandByte(Command::ManagementPeripheralStatus);
constexpr uint8_t MgmtPeripheralReset = commandByte(Command::ManagementPeripheralReset);
constexpr uint8_t MgmtPeripheralCommand = commandByte(Command::ManagementPeripheralCommand);

constexpr uint8_t Ota = categoryByte(Category::Ota);
constexpr uint8_t OtaFlags = commandByte(Command::OtaBootloaderFlags);

// The same type bytes the fixture casts to when it picks a peripheral out of the board state.
constexpr uint8_t Carousel = typeByte(CoinBoard::Peripheral::Type::carousel);
constexpr uint8_t Escrow = typeByte(CoinBoard::Peripheral::Type::escrow);
constexpr uint8_t Hopper = typeByte(CoinBoard::Peripheral::Type::hopper);

} // namespace EngineTest
