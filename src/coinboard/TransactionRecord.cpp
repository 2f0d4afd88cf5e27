/*
 * Decodes and encodes the 48-byte transaction record at fixed offsets and formats it for log
 * lines. decode reads bytes 1 to 47 and ignores byte 0, while encode writes the caller's first
 * byte followed by the fields in offset order: 1 + 8 + 4 + 16 + 16 + 1 + 1 + 1 = 48 bytes.
 */
#include "coinboard/TransactionRecord.h"

#include <algorithm>

#include "String.h"
#include "coinboard/BufferComposer.h"
#include "common/MD5.h"

namespace CoinBoard {

bool TransactionRecord::decode(const std::vector<uint8_t>& bytes, TransactionRecord& out)
{
    // The size is checked before any read, so a short buffer leaves out untouched.
    if (bytes.size() < Size) {
        return false;
    }
    out.id = Common::readLittleEndian<uint64_t>(bytes, IdOffset);
    out.timestamp = Common::readLittleEndian<uint32_t>(bytes, TimestampOffset);
    std::copy_n(bytes.begin() + UuidOffset, out.uuid.size(), out.uuid.begin());
    std::copy_n(bytes.begin() + HeadOffset, out.head.size(), out.head.begin());
    out.state = Transaction::State(bytes[StateOffset]);
    // Any non-zero byte counts as dirty; because encode writes 1, a 0x02 read here is written back
    // as 0x01.
    out.dirty = bytes[DirtyOffset] != 0;
    out.actionCount = bytes[ActionCountOffset];
    return true;
}

std::vector<uint8_t> TransactionRecord::encode(uint8_t first) const
{
    std::vector<uint8_t> bytes;
    bytes.reserve(Size);
    bytes.push_back(first);
    Common::appendLittleEndian(bytes, id);
    Common::appendLittleEndian(bytes, timestamp);
    bytes.insert(bytes.end(), uuid.begin(), uuid.end());
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.push_back(state.value());
    bytes.push_back(dirty ? 1 : 0);
    bytes.push_back(actionCount);
    return bytes;
}

std::string TransactionRecord::describe() const
{
    // The state appears twice, as its raw byte in hex and as its named flags in JSON.
    return String::format("id=%zu, timestamp=%zu, dirty=%s, actions=%d, state=[0x%08x]%s, head=%s",
                          static_cast<size_t>(id), static_cast<size_t>(timestamp), dirty ? "true" : "false",
                          static_cast<int>(actionCount), static_cast<unsigned>(state.value()),
                          state.toJson().dump().c_str(), Common::MD5::toString(head).c_str());
}

} // namespace CoinBoard
