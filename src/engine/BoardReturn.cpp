// What the board's return leaves for the status pass: the notes due, taken
// by a pass and given back when its look ends early.

#include "engine/BoardReturn.h"

void BoardReturn::note(Seen seen)
{
    switch (seen) {
    case Seen::Away:
        due |= bit(Due::Parked);
        break;
    case Seen::Answering:
    case Seen::Restarted:
        due |= bit(Due::Parked) | bit(Due::Records);
        break;
    case Seen::Reopened:
        due |= bit(Due::Parked) | bit(Due::Records) | bit(Due::SetUp);
        break;
    case Seen::RecordsInDoubt:
        due |= bit(Due::Records);
        break;
    }
}

BoardReturn::Taken BoardReturn::take(Due what)
{
    const bool wasDue = (due.fetch_and(~bit(what)) & bit(what)) != 0;
    return Taken(*this, what, wasDue);
}

BoardReturn::Taken::~Taken()
{
    if (owner != nullptr && wasDue) {
        owner->due |= bit(what);
    }
}
