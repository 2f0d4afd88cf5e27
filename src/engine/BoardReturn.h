#pragma once

#include <atomic>

// What the board's coming back leaves to be done. Whichever path sees the
// board away or back (a status pass it does not answer, the link active
// again, the device opened again, an exchange that may have left a
// transaction on the board) notes it here; the status pass that next
// reaches the board does what is due, in one place
// (Engine::refreshReturnedBoard), and the set-up that follows announces it
// (Engine::announceBoardSetUp).
class BoardReturn
{
public:
    enum class Seen {
        // The board did not answer: once it does, the operations parked on
        // it are looked at again.
        Away,
        // The link is active again: the board may have dropped what it
        // held, and hold a transaction nobody drives.
        Answering,
        // The device was opened again: behind it may be another board,
        // which is set up afresh.
        Reopened,
        // The board restarted, or is another one: as Answering.
        Restarted,
        // An exchange may have left a transaction open on the board that
        // the register does not know of.
        RecordsInDoubt,
    };

    void note(Seen seen);

    bool parkedDue() const { return (due & Parked) != 0; }
    bool recordsDue() const { return (due & Records) != 0; }
    bool setUpDue() const { return (due & SetUp) != 0; }

    void parkedLooked() { due &= ~Parked; }
    void recordsLooked() { due &= ~Records; }
    // A set-up answers every return seen before it began.
    void setUpBegun() { due &= ~SetUp; }

private:
    static constexpr unsigned Parked = 1;
    static constexpr unsigned Records = 2;
    static constexpr unsigned SetUp = 4;

    std::atomic<unsigned> due {0};
};
