#include "service/ConfigurationEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "JsonReader.h"
#include "SettingStore.h"
#include "String.h"
#include "TempFileWriter.h"
#include "mqtt/PayloadMask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Configuration {

namespace {
const int FileIndent = 4;
// The file holds the broker password: its sibling is created owner-only
// whatever the umask, and nothing else may stand in its place.
const mode_t FileMode = 0600;
// The file the service writes holds a few hundred bytes in three levels; a
// file beyond this size is no configuration of this service.
constexpr JsonReader::Limits FileLimits {1024 * 1024, 64};

const char* fileKind(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Closes the descriptor on every way out of the read.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    const int fd;
};

// A name that cannot be a file's: empty, or ending in a folder ("dir/",
// ".", ".."). Written to, its sibling would be a hidden file in a folder
// (".temp") and the configuration would never be read back.
bool namesNoFile(const std::string& path)
{
    if (path.empty() || path.back() == '/') {
        return true;
    }
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}

// Why what stands at the name cannot be a configuration of this service;
// empty when it may be one.
std::string refusal(const std::string& path, const struct stat& info)
{
    if (!S_ISREG(info.st_mode)) {
        return "Config file '" + path + "' is " + fileKind(info.st_mode) + ", not a configuration";
    }
    if (static_cast<unsigned long long>(info.st_size) > FileLimits.maxBytes) {
        return "Config file '" + path + "' holds " + std::to_string(info.st_size) +
               " bytes, more than any configuration (" + std::to_string(FileLimits.maxBytes) + ")";
    }
    return std::string();
}
} // namespace

Engine::Refused::Refused(const std::string& what)
    : std::runtime_error(what)
{
}

Engine::Engine(const std::string& path)
    : Common::Logger("Config")
    , path(path)
{
}

Engine::~Engine() = default;

void Engine::registerConfigurable(const std::shared_ptr<Configurable>& owner)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (owner) {
        owners.insert(owner);
    }
}

nlohmann::json Engine::masked(const nlohmann::json& document)
{
    nlohmann::json copy = document;
    MQTT::maskPasswordsIn(copy);
    return copy;
}

std::string Engine::fileText(const nlohmann::json& document)
{
    return document.dump(FileIndent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Engine::checkName()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::string what;
    struct stat info {};
    if (namesNoFile(path)) {
        what = "Config file name '" + String::excerpt(path) + "' names no file";
    } else if (::stat(path.c_str(), &info) == 0) {
        what = refusal(path, info);
    } else if (errno == ENOTDIR) {
        what = "Config file name '" + String::excerpt(path) + "' names no file: a file stands on its way";
    }
    if (!what.empty()) {
        log(Log::Error, "Refused: %s", what.c_str());
        throw Refused(what);
    }
}

void Engine::update()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    checkName();
    nlohmann::json document;
    try {
        document = fileRead();
        // Sections are members of one object; anything else names none.
        if (!document.is_object()) {
            throw std::runtime_error("the document is not an object");
        }
    } catch (const Refused&) {
        // Not a file the service could have written: nothing is applied,
        // nothing is written over it, and the start ends here.
        throw;
    } catch (const std::exception& e) {
        // A parser's account quotes the file's text: cut short.
        log(Log::Warning, "Could not apply '%s' : %s, (Continuing with default configuration values)",
            path.c_str(), String::excerpt(e.what()).c_str());
        // A file that exists but cannot be used is the user's to mend: writing
        // the values in force over it would throw away what it holds.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
            fileWriteLocked(getLocked());
        }
        return;
    }
    log(Log::Debug, "Notifying configurables for Engine::Load with %s",
        String::excerpt(MQTT::compactJson(masked(document))).c_str());
    // Every section is applied whatever another one holds: the machine must
    // come back on its broker, whatever its device settings are.
    bool repaired = false;
    for (const auto& owner : owners) {
        try {
            for (const Configurable::Replacement& replacement : owner->configLoad(document)) {
                log(Log::Warning, "'%s': %s %s is not usable, %s used in its place", path.c_str(),
                    replacement.member.c_str(), loggable(replacement.member, replacement.given).c_str(),
                    loggable(replacement.member, replacement.used).c_str());
                repaired = true;
            }
        } catch (const std::exception& e) {
            log(Log::Warning, "'%s': a section could not be applied: %s", path.c_str(),
                String::excerpt(e.what()).c_str());
            repaired = true;
        }
    }
    if (repaired) {
        // Left as the user wrote it, for the user to see and mend (or for the
        // version that wrote it to read again).
        log(Log::Warning, "'%s' is left as it is; the values in force differ from it as logged above", path.c_str());
        return;
    }
    fileWriteLocked(getLocked());
}

std::string Engine::loggable(const std::string& member, const nlohmann::json& value)
{
    const std::size_t slash = member.rfind('/');
    const std::string key = slash == std::string::npos ? member : member.substr(slash + 1);
    if (key == "password" && !(value.is_string() && value.get<std::string>().empty())) {
        return SettingStore::PasswordMask;
    }
    return String::excerpt(MQTT::compactJson(masked(value)));
}

Common::ErrorCode Engine::set(const nlohmann::json& document)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return setLocked(document);
}

void Engine::close()
{
    closed = true;
    log(Log::Info, "The service stops: configuration writes are refused from now on");
}

Common::ErrorCode Engine::setLocked(const nlohmann::json& document)
{
    log(Log::Debug, "Notifying configurables for Engine::Set with %s",
        String::excerpt(MQTT::compactJson(masked(document))).c_str());
    if (closed) {
        log(Log::Warning, "Configuration refused: the service stops");
        return Common::General;
    }
    // Sections are members of one object; anything else names none of them.
    if (!document.is_object()) {
        log(Log::Warning, "Configuration refused: the document is not an object");
        return Common::InvalidArgument;
    }
    // What an owner's check held goes on every way out; after its configSet
    // it holds nothing any more.
    struct Release
    {
        const std::set<std::shared_ptr<Configurable>>& owners;
        ~Release()
        {
            for (const auto& owner : owners) {
                owner->configRelease();
            }
        }
    } release {owners};
    for (const auto& owner : owners) {
        const Common::ErrorCode ec = owner->configCheck(document);
        if (ec != Common::Success) {
            log(Log::Warning, "Configuration refused: %s", Common::ec2str(ec).c_str());
            return ec;
        }
    }
    // Settings in force that the file does not hold would be lost at the
    // next start: the file takes the new configuration before any owner
    // applies it, so that a write the disk refuses has nothing to undo (an
    // engine restarted, a broker connection changed).
    if (!writableName()) {
        return Common::FileErrorGeneral;
    }
    const nlohmann::json previous = getLocked();
    if (!fileWriteLocked(getAfterLocked(document))) {
        log(Log::Warning, "Configuration refused: '%s' could not be written; the settings in force stay as they were",
            path.c_str());
        return Common::FileErrorGeneral;
    }
    // What an owner's check held keeps what starts meanwhile from refusing
    // it; should one refuse all the same, the owners before it get their
    // previous values back and the file follows the settings in force.
    std::vector<std::shared_ptr<Configurable>> applied;
    for (const auto& owner : owners) {
        const Common::ErrorCode ec = owner->configSet(document);
        if (ec != Common::Success) {
            log(Log::Warning, "Configuration refused: %s", Common::ec2str(ec).c_str());
            for (const auto& earlier : applied) {
                earlier->configSet(previous);
            }
            if (!fileWriteLocked(getLocked())) {
                log(Log::Error, "'%s' holds a configuration that was refused; the settings in force are logged above",
                    path.c_str());
            }
            return ec;
        }
        applied.push_back(owner);
    }
    return Common::Success;
}

bool Engine::writableName()
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        log(Log::Warning, "Configuration refused: '%s' cannot be looked at: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        log(Log::Warning, "Configuration refused: '%s' is %s, not a file it can be written to", path.c_str(),
            fileKind(info.st_mode));
        return false;
    }
    return true;
}

nlohmann::json Engine::get()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return getLocked();
}

nlohmann::json Engine::getLocked()
{
    log(Log::Debug, "Notifying configurables for Engine::Get");
    std::vector<nlohmann::json> sections;
    for (const auto& owner : owners) {
        sections.push_back(owner->configGet());
    }
    return merged(sections);
}

nlohmann::json Engine::getAfterLocked(const nlohmann::json& document)
{
    std::vector<nlohmann::json> sections;
    for (const auto& owner : owners) {
        sections.push_back(owner->configAfter(document));
    }
    return merged(sections);
}

nlohmann::json Engine::merged(const std::vector<nlohmann::json>& sections)
{
    nlohmann::json result;
    for (const nlohmann::json& section : sections) {
        if (result.is_null()) {
            result = section;
            continue;
        }
        if (!section.is_object()) {
            continue;
        }
        for (auto it = section.begin(); it != section.end(); ++it) {
            if (!result.contains(it.key())) {
                result[it.key()] = it.value();
            }
        }
    }
    return result;
}

nlohmann::json Engine::fileRead()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Without blocking: a FIFO at the name would hold the open (and the start
    // with it) until a writer came; what is opened is then judged by its
    // descriptor, so nothing can be swapped in between the look and the read.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int openError = file.fd < 0 ? errno : 0;
    struct stat info {};
    bool known = file.fd >= 0 && ::fstat(file.fd, &info) == 0;
    // A socket, or a device without its driver, cannot be opened at all:
    // what stands at the name is then told by the name alone, to refuse it.
    if (file.fd < 0 && openError != ENOENT && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        known = true;
    }
    if (!known) {
        log(Log::Error, "Could not read config file: '%s'.", path.c_str());
        throw std::runtime_error("Could not read config file");
    }
    const std::string what = refusal(path, info);
    if (!what.empty()) {
        log(Log::Error, "Refused: %s", what.c_str());
        throw Refused(what);
    }
    log(Log::Debug, "Reading config file: '%s'", path.c_str());
    // At most one byte past the limit is read, whatever the file grew to
    // since its size was taken: enough to refuse it.
    std::string text;
    char chunk[16384];
    const std::size_t bound = FileLimits.maxBytes + 1;
    while (text.size() < bound) {
        const ssize_t n = ::read(file.fd, chunk, std::min(sizeof(chunk), bound - text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            log(Log::Error, "Could not read config file: '%s'.", path.c_str());
            throw std::runtime_error("Could not read config file");
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // Only the first JSON value counts; what follows it is not looked at.
    nlohmann::json document;
    switch (JsonReader::readFirst(text, FileLimits, document)) {
    case JsonReader::Outcome::Read:
        return document;
    case JsonReader::Outcome::Malformed: {
        // Read again only for the parser's own account of the fault.
        std::istringstream again(text);
        again >> document;
        throw std::runtime_error("Could not parse config file");
    }
    case JsonReader::Outcome::TooLarge:
        throw std::runtime_error("Config file larger than " + std::to_string(FileLimits.maxBytes) + " bytes");
    case JsonReader::Outcome::TooDeep:
        throw std::runtime_error("Config file nested deeper than " + std::to_string(FileLimits.maxDepth) + " levels");
    }
    return document;
}

bool Engine::fileWrite(const nlohmann::json& document)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return fileWriteLocked(document);
}

bool Engine::fileWriteLocked(const nlohmann::json& document)
{
    log(Log::Info, "Current active configuration:");
    try {
        SettingStore::fromJson(document).print();
    } catch (const std::exception& e) {
        log(Log::Warning, "Could not show the configuration: %s", e.what());
    }

    TempFileWriter::Options options;
    options.mode = FileMode;
    options.forceMode = true;
    options.removeOnFailure = true;
    const std::string text = fileText(document);
    log(Log::Info, "Saving updated config file");
    TempFileWriter::Outcome outcome = TempFileWriter::writeTemp(path, text, options);
    if (outcome) {
        const TempFileWriter::FileId sibling = outcome.sibling;
        outcome = TempFileWriter::replace(path, sibling);
        // The sibling holds the broker password and would stay beside the
        // file for good: it goes, unless something else took its name.
        if (!outcome && TempFileWriter::check(path, sibling)) {
            TempFileWriter::remove(TempFileWriter::tempPath(path));
        }
    }
    if (!outcome) {
        log(Log::Error, "Could not write config file: '%s'.", path.c_str());
        return false;
    }
    TempFileWriter::syncDirectory(path);
    return true;
}

bool Engine::reWrite()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return fileWriteLocked(getLocked());
}

} // namespace Configuration
