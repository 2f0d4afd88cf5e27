/*
 * Builds the memory-only register on Base and overrides the two bookings into a carousel, so each
 * runs its booking and the overflow check inside one call to operation.
 */
#include "register/InMemory.h"

#include <utility>

namespace Register {

InMemory::InMemory(CoinBoard::HardwareConfiguration hardwareConfiguration)
    : Base(std::move(hardwareConfiguration), "InMemory")
{
}

InMemory::~InMemory() = default;

void InMemory::userToVirtualEscrow(Position position)
{
    operation([&] {
        Base::userToVirtualEscrow(position);
        // The overflow check comes after the booking within the same body.
        carouselHadOverflow(position);
    });
}

void InMemory::userToCarousel(Position position)
{
    operation([&] {
        Base::userToCarousel(position);
        carouselHadOverflow(position);
    });
}

} // namespace Register
