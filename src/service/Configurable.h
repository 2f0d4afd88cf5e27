#pragma once

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"

namespace Configuration {

// The owner of one section of the configuration document: it applies its
// own section of a whole document and reports its current values.
//
// A write is applied in two rounds so that a refused write changes nothing:
// first every owner checks the document (configCheck), and only when all of
// them accept it does each one apply its section (configSet).
class Configurable
{
public:
    virtual ~Configurable() = default;

    // Success when the owner would accept its section of the document (or
    // the document has none); otherwise the code the write is refused with.
    virtual Common::ErrorCode configCheck(const nlohmann::json& document) = 0;
    // Applies the owner's section; a missing section changes nothing.
    virtual Common::ErrorCode configSet(const nlohmann::json& document) = 0;
    // An object holding exactly the owner's section under its name.
    virtual nlohmann::json configGet() = 0;
};

} // namespace Configuration
