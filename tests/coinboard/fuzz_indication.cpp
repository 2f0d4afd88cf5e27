// Random bytes into the board-indication decoding and the transaction record: nothing may
// throw, crash or read outside the payload, whatever the board sends.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Log.h"
#include "coinboard/Driver.h"
#include "coinboard/FrameFlags.h"
#include "coinboard/Parser.h"
#include "coinboard/TransactionRecord.h"

namespace {

struct Target {
    Target()
        : driver("/nonexistent/coffrex-fuzz-indication")
        , parser(driver)
    {
        Log::setLevel(Log::Error);
        parser.actionIndicated.connect([this](uint64_t, uint8_t, const CoinBoard::Transaction::Action& a) {
            sink += a.payload.size();
        });
        parser.transactionIndicated.connect(
            [this](uint64_t id, uint32_t, CoinBoard::Transaction::State s, uint8_t n) { sink += id + s.value() + n; });
        parser.sdCardEvent.connect([this](CoinBoard::Status::SdCard s) { sink += static_cast<size_t>(s); });
        parser.deviceTampered.connect(
            [this](CoinBoard::Peripheral::Type t, CoinBoard::Peripheral::Position p) { sink += static_cast<size_t>(t) + p; });
    }

    CoinBoard::Driver driver;
    CoinBoard::Parser parser;
    size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target target;
    std::vector<uint8_t> payload(data, data + size);
    // Steer half of the inputs to a known kind so that every decoder sees deep inputs.
    if (size > 1 && (data[0] & 0x80) != 0) {
        static const uint8_t kinds[] = {0x01, 0x02, 0x10, 0x11};
        payload[0] = kinds[data[1] & 0x03];
    }
    target.parser.onIndication(payload, CoinBoard::FrameFlags::Asynchronous);
    CoinBoard::TransactionRecord record;
    if (CoinBoard::TransactionRecord::decode(payload, record)) {
        target.sink += record.describe().size();
    }
    return 0;
}
