#include "coinboard/Info.h"

#include <algorithm>

namespace CoinBoard {

namespace {

// Five texts, each closed by a zero byte, and two single bytes.
constexpr size_t kMinimumPayloadSize = 7;
constexpr long kMinimumZeroBytes = 5;

// Reads the payload front to back; never past its end. A text missing its
// closing zero runs to the end of the payload, and one that would start
// beyond the end is empty.
class PayloadCursor {
public:
    explicit PayloadCursor(const std::vector<uint8_t>& payload)
        : payload(payload)
    {
    }

    std::string text()
    {
        const auto begin = payload.begin() + static_cast<std::ptrdiff_t>(position);
        const auto zero = std::find(begin, payload.end(), 0);
        std::string value(begin, zero);
        position = static_cast<size_t>(zero - payload.begin());
        if (zero != payload.end()) {
            ++position;
        }
        return value;
    }

    uint8_t byte()
    {
        if (position >= payload.size()) {
            return 0;
        }
        return payload[position++];
    }

private:
    const std::vector<uint8_t>& payload;
    size_t position = 0;
};

} // namespace

Info::Info()
    : Common::Logger("")
{
}

Info::Info(const std::vector<uint8_t>& payload)
    : Common::Logger("Info")
{
    if (payload.size() < kMinimumPayloadSize) {
        log(Log::Error, "Could not parse info: payload size less than %d", static_cast<int>(kMinimumPayloadSize));
        return;
    }
    const auto zeros = std::count(payload.begin(), payload.end(), 0);
    if (zeros < kMinimumZeroBytes) {
        log(Log::Error, "Could not parse info: less than minimum expected null bytes (expected=%d, actual=%d)",
            static_cast<int>(kMinimumZeroBytes), static_cast<int>(zeros));
        return;
    }

    PayloadCursor cursor(payload);
    firmwareName = cursor.text();
    firmwareVersion = cursor.byte();
    hardwareName = cursor.text();
    hardwareRevision = cursor.byte();
    firmwareBuildType = cursor.text();
    firmwareBuildDate = cursor.text();
    firmwareGitHash = cursor.text();
    errorCode = Common::ErrorCode::Success;
}

nlohmann::json Info::toJson() const
{
    return nlohmann::json{
        {"firmware",
         {
             {"build", firmwareBuildType},
             {"date", firmwareBuildDate},
             {"hash", firmwareGitHash},
             {"name", firmwareName},
             {"version", static_cast<unsigned>(firmwareVersion)},
         }},
        {"hardware",
         {
             {"name", hardwareName},
             {"revision", static_cast<unsigned>(hardwareRevision)},
         }},
    };
}

} // namespace CoinBoard
