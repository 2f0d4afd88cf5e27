// The engine's stop opens nothing: a stop that begins while a flow's start
// still writes and flushes the scratch file before its transaction (a slow
// disk) finds no transaction opened after it began. Whether the stop has
// begun is read right before the start goes out to the board.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "TempFileWriter.h"
#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

namespace EngineTest {
namespace {

class StopOpensNothing : public FlowFixture {
protected:
    void TearDown() override
    {
        TempFileWriter::setStepHook({});
        FlowFixture::TearDown();
    }

    size_t starts() const
    {
        const auto keys = commandKeys();
        return static_cast<size_t>(std::count(keys.begin(), keys.end(), std::make_pair(Tx, TxStart)));
    }
};

TEST_F(StopOpensNothing, AStopDuringTheScratchWriteBeforeAStart)
{
    const size_t before = starts();
    // The stop begins while the intent (the scratch write before every start)
    // is flushed.
    TempFileWriter::setStepHook([this](TempFileWriter::Step step, const std::string& path) {
        if (step == TempFileWriter::Step::Sync && path.find("intent.json") != std::string::npos) {
            beginStop();
        }
        return true;
    });
    PositionMap one;
    one[0] = 1;
    const Common::ErrorCode started = e().transactionOutput(one, PositionMap());
    TempFileWriter::setStepHook({});
    awaitStop();

    EXPECT_NE(started, Common::Success);
    EXPECT_EQ(starts(), before);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(coinRegister->getCarouselCount(0), 8u);
}

} // namespace
} // namespace EngineTest
