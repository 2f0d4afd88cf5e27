#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"

namespace Configuration {

// The owner of one section of the configuration document: it applies its
// own section of a whole document and reports its current values.
//
// A write is applied in rounds so that a refused write changes nothing:
// every owner checks the document (configCheck); the file is written with
// what each owner would then hold (configAfter); only once the file stands
// does each one apply its section (configSet).
class Configurable
{
public:
    // A member of the configuration file that could not be used as it
    // stands, and the value put in its place.
    struct Replacement
    {
        std::string member;   // its path, "section/key"
        nlohmann::json given;
        nlohmann::json used;
    };

    virtual ~Configurable() = default;

    // Success when the owner would accept its section of the document (or
    // the document has none); otherwise the code the write is refused with.
    // An accepted check may hold what applying the document needs (the
    // engine's admission), so that nothing that starts while the file is
    // written refuses it; held until configSet or configRelease.
    virtual Common::ErrorCode configCheck(const nlohmann::json& document) = 0;
    // What configGet will report once configSet has applied a document that
    // configCheck accepted; changes nothing.
    virtual nlohmann::json configAfter(const nlohmann::json& document) = 0;
    // Applies the owner's section; a missing section changes nothing.
    virtual Common::ErrorCode configSet(const nlohmann::json& document) = 0;
    // Lets go of what the last configCheck held for a document that is not
    // applied.
    virtual void configRelease() {}
    // An object holding exactly the owner's section under its name.
    virtual nlohmann::json configGet() = 0;
    // Applies the owner's section of the file read at start, refusing
    // nothing: a member that cannot be used as it stands is replaced by the
    // nearest value that can, or by the value in force (the default at
    // start), and listed. Without repairs of its own an owner applies the
    // section as a write; a refusal throws std::runtime_error.
    virtual std::vector<Replacement> configLoad(const nlohmann::json& document)
    {
        Common::ErrorCode ec = configCheck(document);
        if (ec == Common::Success) {
            ec = configSet(document);
        }
        if (ec != Common::Success) {
            throw std::runtime_error(Common::ec2str(ec));
        }
        return {};
    }
};

} // namespace Configuration
