#pragma once

#include <atomic>

// What the board's coming back leaves to be done. Whichever path sees the
// board away or back (a status pass it does not answer, the link active
// again, the device opened again, an exchange that may have left a
// transaction on the board) notes it here, through Engine::boardCameBack;
// the status pass that next reaches the board does what is due, in one place
// (Engine::refreshReturnedBoard), and the set-up that follows announces it
// (Engine::announceBoardSetUp).
//
// A looker takes its note before it looks, so that a return noted while it
// looks (the board may come back in the middle of a look that waits on it)
// is due again for the next pass; a look that ends early gives its note back.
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

    // What is due once the board answers, one note per looker.
    enum class Due : unsigned {
        // The operations parked on a transaction of the board.
        Parked = 1,
        // The board's records: a transaction nobody drives, a chain behind.
        Records = 2,
        // The board's set-up.
        SetUp = 4,
    };

    // A note taken by its looker. Unless the look went through (looked()),
    // the note is given back when this ends, so that the next pass looks
    // again: the look failed, was cut short or could not take its lock.
    class Taken
    {
    public:
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
        ~Taken();

        // The look went through: the note it took is spent.
        void looked() { owner = nullptr; }

    private:
        friend class BoardReturn;
        Taken(BoardReturn& owner, Due what, bool wasDue)
            : owner(&owner)
            , what(what)
            , wasDue(wasDue)
        {
        }

        BoardReturn* owner;
        Due what;
        bool wasDue;
    };

    void note(Seen seen);

    bool parkedDue() const { return isDue(Due::Parked); }
    bool recordsDue() const { return isDue(Due::Records); }
    bool setUpDue() const { return isDue(Due::SetUp); }

    // Clears the note before its look; a set-up answers every return seen
    // before it began.
    Taken take(Due what);

private:
    static constexpr unsigned bit(Due what) { return static_cast<unsigned>(what); }
    bool isDue(Due what) const { return (due & bit(what)) != 0; }

    std::atomic<unsigned> due {0};
};
