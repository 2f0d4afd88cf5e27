#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"
#include "common/Logger.h"
#include "service/Configurable.h"

namespace Configuration {

// The service's JSON configuration file: one object whose top-level members
// are sections, each applied and reported by its registered owner.
//
// update, set, get and fileWrite run one at a time under one lock, held for
// the whole call. Owners are called under it, so an owner must not wait for
// another thread that uses the store.
class Engine : public Common::Logger
{
public:
    // What stands at the file's name cannot be a configuration of this
    // service: not a regular file, or larger than any configuration. The
    // start does not go on with it.
    class Refused : public std::runtime_error
    {
    public:
        explicit Refused(const std::string& what);
    };

    explicit Engine(const std::string& path);
    ~Engine() override;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A second registration of the same owner changes nothing.
    void registerConfigurable(const std::shared_ptr<Configurable>& owner);

    // Throws Refused, reading and writing nothing, when the name names no
    // file at all (empty, a folder's: "dir/", ".", "..", or a path through
    // a file) or what stands at it could not be a configuration (see
    // fileRead). The start asks before it writes anything at all.
    void checkName();
    // Reads the file and has every owner load its section (see
    // Configurable::configLoad): a section or member that cannot be used is
    // replaced, logged, and takes nothing else with it. A file that applied
    // as it stands is written back with the merged configuration; one with
    // replacements is left as it is. A file that cannot be read or parsed,
    // or is no object, is logged and the owners keep their values; a
    // missing file is then created with them, an existing one is left for
    // the user. Throws Refused, with nothing applied or written, where
    // checkName or fileRead does.
    void update();
    // Checks the document with every owner, replaces the file with the
    // merged configuration the owners would then hold (written, flushed and
    // renamed into place), and only then has them apply it. A refused
    // document changes nothing, the file included, and its code is
    // returned. A write that cannot be made (something other than a file at
    // the name, a disk that refuses it) refuses the document alike with
    // FileErrorGeneral, before any owner applied anything (no restart, no
    // reconnection), and leaves no sibling behind. Once closed, every
    // document is refused with General and nothing is written.
    Common::ErrorCode set(const nlohmann::json& document);
    // The service stops: set refuses from now on, so that no write of the
    // file lengthens the stop. Does not wait for a set in progress.
    void close();
    // The merged configuration; null without owners. The first owner that
    // reports a section name wins.
    nlohmann::json get();
    // Throws std::runtime_error "Could not read config file" when the file
    // cannot be opened or read, and the parser's error when it holds no JSON;
    // Refused when it is not a regular file or larger than any configuration
    // (it is never waited for: a FIFO is refused, not read).
    nlohmann::json fileRead();
    // Logs the document as a table and replaces the file with it, owner-only
    // (it holds the broker password). False when it could not be written.
    bool fileWrite(const nlohmann::json& document);
    bool reWrite();

    const std::string& getPath() const { return path; }

    // A copy of the document with every non-empty "password" member masked.
    static nlohmann::json masked(const nlohmann::json& document);
    // The file's text for a document: 4-space indent, sorted keys, no final
    // line break.
    static std::string fileText(const nlohmann::json& document);

private:
    // A value of the member as the log may show it: cut short, passwords
    // masked.
    static std::string loggable(const std::string& member, const nlohmann::json& value);
    Common::ErrorCode setLocked(const nlohmann::json& document);
    // The configuration the owners would hold once they applied the
    // document.
    nlohmann::json getAfterLocked(const nlohmann::json& document);
    // The merge of the owners' sections: the first one reporting a name wins.
    static nlohmann::json merged(const std::vector<nlohmann::json>& sections);
    // Whether a write could replace what stands at the name (nothing, or a
    // regular file); logs why not.
    bool writableName();
    nlohmann::json getLocked();
    bool fileWriteLocked(const nlohmann::json& document);

    std::set<std::shared_ptr<Configurable>> owners;
    std::string path;
    std::recursive_mutex mutex;
    std::atomic<bool> closed {false};
};

} // namespace Configuration
