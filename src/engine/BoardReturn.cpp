#include "engine/BoardReturn.h"

void BoardReturn::note(Seen seen)
{
    switch (seen) {
    case Seen::Away:
        due |= Parked;
        break;
    case Seen::Answering:
    case Seen::Restarted:
        due |= Parked | Records;
        break;
    case Seen::Reopened:
        due |= Parked | Records | SetUp;
        break;
    case Seen::RecordsInDoubt:
        due |= Records;
        break;
    }
}
