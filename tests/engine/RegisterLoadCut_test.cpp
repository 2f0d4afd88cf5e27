// A register load (register/set) cut short between writing the register's
// files and restarting both transaction chains, on a disk that refuses the
// chain's file: the next start finds the board and the files in step, or
// brings them in step, without a false head mismatch. The cut is made where
// the load stops short (the reset's mark refused, the board refusing its
// reset, HEAD refusing to be emptied), then the engine goes and a new one
// starts on the same files and board.

#include <gtest/gtest.h>

#include <string>

#include "TempFileWriter.h"
#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

namespace EngineTest {
namespace {

enum class Cut { MarkRefused, BoardRefusesReset, HeadRefused };

const char* name(Cut cut)
{
    switch (cut) {
    case Cut::MarkRefused: return "MarkRefused";
    case Cut::BoardRefusesReset: return "BoardRefusesReset";
    case Cut::HeadRefused: return "HeadRefused";
    }
    return "?";
}

std::string fileName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class RegisterLoadCut : public FlowFixture, public ::testing::WithParamInterface<Cut> {
protected:
    void TearDown() override
    {
        TempFileWriter::setStepHook({});
        FlowFixture::TearDown();
    }

    // The disk refuses the chain's file (and its sibling); with the mark,
    // the reset's mark beside it as well.
    static void refuseHead(bool mark)
    {
        TempFileWriter::setStepHook([mark](TempFileWriter::Step, const std::string& path) {
            const std::string file = fileName(path);
            return !(file == "HEAD" || file == "HEAD.temp" || (mark && file.rfind("HEAD", 0) == 0));
        });
    }

    // One coin of carousel 0. On a disk that refuses HEAD the pay-out is
    // paid and answers 100 (HEAD not stored, the flag raised).
    void payOut(bool headRefused)
    {
        events->clear();
        PositionMap one;
        one[0] = 1;
        ASSERT_EQ(e().transactionOutput(one, PositionMap()), Common::Success);
        ASSERT_TRUE(events->waitCount("Output", 1));
        EXPECT_EQ(events->list().back(),
                  headRefused ? "OutputFailure(100,{},{},{},{},{},{},{})" : "OutputSuccess({0:1},{})");
        ASSERT_TRUE(waitFlowIdle());
    }
};

TEST_P(RegisterLoadCut, TheNextStartIsInStepWithTheBoard)
{
    const Cut cut = GetParam();
    // HEAD holds a record, then a pay-out (a drop and the escrow, both with
    // what the host attached to them) whose HEAD the disk refused: HEAD is
    // behind the board by that transaction.
    payOut(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(storedHead(), boardHead());
    refuseHead(false);
    payOut(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(storedHead(), boardHead());

    refuseHead(cut == Cut::MarkRefused);
    if (cut == Cut::BoardRefusesReset) {
        board.forceCode(Mgmt, MgmtTransactionReset, 0x81, 1);
    }
    PositionMap five;
    five[0] = 5;
    const Common::ErrorCode loaded =
        e().configureRegister(five, PositionMap(), PositionMap(), StorageMap(), StorageMap(), StorageMap());
    EXPECT_NE(loaded, Common::Success) << "the load went through: nothing was cut";

    // The power goes while the disk still refuses.
    events.reset();
    destroyEngine();
    TempFileWriter::setStepHook({});
    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());

    // In step, with no head mismatch raised: the only tamper lines are
    // those of the HEAD the disk refused (3473).
    EXPECT_EQ(storedHead(), boardHead());
    const std::string log = tamperLog();
    for (size_t begin = 0, end = log.find('\n'); end != std::string::npos; begin = end + 1, end = log.find('\n', begin)) {
        EXPECT_NE(log.substr(begin, end - begin).find("engine_line=3473 "), std::string::npos) << log;
    }
    EXPECT_EQ(coinRegister->getCarouselCount(0), 5u);

    // register/set {} ends that flag, and the machine sells.
    EXPECT_EQ(e().configureRegister(PositionMap(), PositionMap(), PositionMap(), StorageMap(), StorageMap(),
                                    StorageMap()),
              Common::Success);
    EXPECT_FALSE(coinRegister->isTampered());
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered());
}

INSTANTIATE_TEST_SUITE_P(Cuts, RegisterLoadCut,
                         ::testing::Values(Cut::MarkRefused, Cut::BoardRefusesReset, Cut::HeadRefused),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(name(info.param)); });

} // namespace
} // namespace EngineTest
