// HEAD never reaches the disk ahead of the register's books: a status pass
// stores HEAD as soon as the chain holds a record whose books are on disk,
// so a pass at any step of a transaction's close must find either the
// record before, or every booking of the close on disk beside the new one.
// A power cut right after such a pass would otherwise leave a start with a
// chain that vouches for books the files never held.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/FlowFixture.h"

namespace EngineTest {
namespace {

class HeadBehindTheBooks : public FlowFixture {
protected:
    // The transaction id of the record HEAD holds on disk; 0 for none.
    uint64_t headTransaction() const
    {
        const std::vector<uint8_t> record = unbase64(headFile());
        uint64_t id = 0;
        for (size_t i = 0; i < 8 && i < record.size(); ++i) {
            id |= static_cast<uint64_t>(record[i]) << (8 * i);
        }
        return id;
    }

    // The coins the virtual escrow file holds on disk.
    uint64_t virtualEscrowOnDisk() const
    {
        std::ifstream file(registerDirectory() + "/virtualEscrow.json");
        std::stringstream text;
        text << file.rdbuf();
        const nlohmann::json counts = nlohmann::json::parse(text.str(), nullptr, false);
        uint64_t total = 0;
        if (counts.is_object()) {
            for (const auto& count : counts) {
                total += count.is_number_unsigned() ? count.get<uint64_t>() : 0;
            }
        }
        return total;
    }
};

// A transaction closed with a coin still held for its sale in a carousel:
// the close books it back into the carousel. A status pass before each
// booking of the close (its final state, the virtual escrow's return) stores
// HEAD where it may; HEAD holding the closed transaction's record comes with
// the virtual escrow's return on disk.
TEST_F(HeadBehindTheBooks, AStatusPassAtAnyStepOfACloseFindsTheBooksBesideHead)
{
    ASSERT_EQ(EngineTestAccess::transactionPackagedStart(e()), Common::Success);
    const uint64_t id = coinRegister->getLastTransactionId();
    coinRegister->userToVirtualEscrow(0);
    ASSERT_EQ(virtualEscrowOnDisk(), 1u);

    int looks = 0;
    std::vector<std::string> ahead;
    recording->setBeforeBooking([&] {
        EngineTestAccess::booksOnDisk(e());
        ++looks;
        if (headTransaction() == id && virtualEscrowOnDisk() != 0) {
            ahead.push_back("HEAD chains transaction " + std::to_string(id) + " with its coin still in the virtual "
                            "escrow file, at the status pass " + std::to_string(looks));
        }
    });
    const Common::ErrorCode stopped = EngineTestAccess::transactionPackagedStop(e(), id, false);
    recording->setBeforeBooking({});

    EXPECT_EQ(stopped, Common::Success);
    EXPECT_GE(looks, 2);
    EXPECT_TRUE(ahead.empty()) << ahead.front();
    EXPECT_EQ(coinRegister->getVirtualEscrow().total(), 0u);
    EXPECT_EQ(virtualEscrowOnDisk(), 0u);
    EXPECT_EQ(headTransaction(), id);
    EXPECT_EQ(storedHead(), boardHead());
}

} // namespace
} // namespace EngineTest
