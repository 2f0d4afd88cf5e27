#include "register/Interface.h"

namespace Register {

Interface::~Interface() = default;

void Interface::atomically(const std::function<void()>& body)
{
    body();
}

bool Interface::retryWrites()
{
    return true;
}

bool Interface::takesWrites()
{
    return true;
}

} // namespace Register
