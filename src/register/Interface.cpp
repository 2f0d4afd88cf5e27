#include "register/Interface.h"

namespace Register {

Interface::~Interface() = default;

} // namespace Register
