#pragma once

#include "coinboard/HardwareConfiguration.h"
#include "register/Base.h"

namespace Register {

// A register that keeps everything in memory only and writes nothing; the
// service runs the file store, this one serves tests and tools.
class InMemory : public Base
{
public:
    explicit InMemory(CoinBoard::HardwareConfiguration hardwareConfiguration);
    ~InMemory() override;

    // Book the coin, then run the overflow check on the same carousel.
    void userToVirtualEscrow(Position position) override;
    void userToCarousel(Position position) override;
};

} // namespace Register
