/*
 * Keeps settings in an ordered map from '/'-separated path keys to Variant values. setValue is the
 * one path that announces: set, merge, parse, updateFromJson and loadJSON all store through it, so
 * `changed` fires only for a key whose value really changed. operator[], updateFromMap, load(map),
 * erase and loadSQLite write the map directly and announce nothing. Conversions to and from maps
 * and JSON go through VariantMap helpers. save and load choose a format from the file type or the
 * extension; JSON goes through a temporary sibling and a rename, and SQLite rewrites one table
 * inside a transaction.
 */
#include "SettingStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <list>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "DiskWatch.h"
#include "String.h"
#include "TempFileWriter.h"
#include "Utils.h"

namespace {

// Turns an errno value into its text through the generic category, for the saveJSON messages.
std::string errorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

} // namespace

const char* const SettingStore::PasswordMask = "********";

// Signal cannot be copied, so only the map goes in the initializer list and `changed` is built
// empty.
SettingStore::SettingStore(const SettingStore& other)
    : m_settings(other.m_settings)
{
}

// Only the map is assigned, because Signal has no assignment.
SettingStore& SettingStore::operator=(const SettingStore& other)
{
    if (this != &other)
        m_settings = other.m_settings;
    return *this;
}

// The signal fires after the map already holds the new value, so a slot that calls get() sees it.
// If a slot throws, the value stays stored and the exception reaches the caller.
void SettingStore::setValue(const std::string& key, const Variant& value)
{
    auto found = m_settings.find(key);
    if (found != m_settings.end()) {
        if (found->second == value)
            return;
        found->second = value;
    } else {
        m_settings.emplace(key, value);
    }
    changed.emit(key);
}

// Only one level is expanded: each entry goes through setValue, so a Map nested in an entry is
// stored as one value. For example, set("net", {ip, port}) stores and announces "net/ip" and
// "net/port".
void SettingStore::set(const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Map) {
        setValue(key, value);
        return;
    }
    // Parsed in full before anything is stored.
    const VariantMap sub = value.toMap();
    for (const std::string& subKey : sub.keys())
        setValue(key + "/" + subKey, sub[subKey]);
}

Variant SettingStore::get(const std::string& key) const
{
    return VariantMap::gather(m_settings, key);
}

Variant& SettingStore::operator[](const std::string& key)
{
    return m_settings[key];
}

bool SettingStore::exists(const std::string& key) const
{
    return m_settings.find(key) != m_settings.end();
}

// Keys come back in the map's sorted order.
std::vector<std::string> SettingStore::keys() const
{
    std::vector<std::string> result;
    result.reserve(m_settings.size());
    for (const auto& entry : m_settings)
        result.push_back(entry.first);
    return result;
}

void SettingStore::erase(const std::string& key)
{
    VariantMap::eraseTree(m_settings, key);
}

// Existing keys win: only keys that are missing are stored, and each one added is announced.
SettingStore& SettingStore::merge(const VariantMap& map)
{
    for (const std::string& key : map.keys()) {
        if (!exists(key))
            setValue(key, map[key]);
    }
    return *this;
}

// Overwrites and adds without comparing the values and without announcing anything.
SettingStore& SettingStore::updateFromMap(const VariantMap& map)
{
    for (const std::string& key : map.keys())
        m_settings[key] = map[key];
    return *this;
}

SettingStore SettingStore::fromMap(const VariantMap& map)
{
    SettingStore store;
    store.updateFromMap(map);
    return store;
}

VariantMap SettingStore::toMap() const
{
    return VariantMap(m_settings);
}

// Replaces every setting at once and announces nothing; the argument is left moved-from.
void SettingStore::load(std::map<std::string, Variant>&& settings)
{
    m_settings = std::move(settings);
}

// Each leaf goes through setValue, so a leaf that equals what is stored stays silent.
void SettingStore::parse(const std::string& path, const nlohmann::json& value)
{
    VariantMap::flatten(path, value, [this](const std::string& key, const Variant& leaf) {
        setValue(key, leaf);
    });
}

SettingStore& SettingStore::updateFromJson(const nlohmann::json& document)
{
    VariantMap::flattenDocument(document, [this](const std::string& key, const Variant& leaf) {
        setValue(key, leaf);
    });
    return *this;
}

SettingStore SettingStore::fromJson(const nlohmann::json& document)
{
    SettingStore store;
    store.updateFromJson(document);
    return store;
}

nlohmann::json SettingStore::toJson() const
{
    return VariantMap::compose(m_settings);
}

// tokenize drops empty pieces, so "db/password/" counts as a password key while "" does not,
// because it yields no parts.
bool SettingStore::isPasswordKey(const std::string& key)
{
    const std::list<std::string> parts = String::tokenize(key, "/");
    return !parts.empty() && parts.back() == "password";
}

bool SettingStore::holdsPassword() const
{
    return std::any_of(m_settings.begin(), m_settings.end(),
                       [](const auto& entry) { return isPasswordKey(entry.first); });
}

// Works in two passes. The first collects the shown text and the column widths, with a minimum of
// 10; the second prints. The rows point at keys inside m_settings, which stays unchanged while
// print runs.
void SettingStore::print() const
{
    std::vector<std::pair<const std::string*, std::string>> rows;
    rows.reserve(m_settings.size());
    std::size_t keyWidth = 10;
    std::size_t valueWidth = 10;
    for (const auto& entry : m_settings) {
        // The width comes from what is written, so a masked secret does not
        // show its length either.
        std::string shown = isPasswordKey(entry.first) ? std::string(PasswordMask) : entry.second.toString();
        keyWidth = std::max(keyWidth, entry.first.size());
        valueWidth = std::max(valueWidth, shown.size());
        rows.emplace_back(&entry.first, std::move(shown));
    }
    const std::string border =
        "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
    // The '*' width arguments of printf must be int.
    const int kw = static_cast<int>(keyWidth);
    const int vw = static_cast<int>(valueWidth);

    // Every line goes out as text: keys and values may hold '%'.
    log(Log::Info, border);
    log(Log::Info, String::format("| %-*s | %-*s |", kw, "SETTING", vw, "VALUE"));
    log(Log::Info, border);
    for (const auto& row : rows)
        log(Log::Info, String::format("| %-*s : %-*s |", kw, row.first->c_str(), vw, row.second.c_str()));
    log(Log::Info, border);
}

void SettingStore::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Settings] " + text);
}

// The prefix is joined to the format, so it passes through vprint together with it; it holds no
// '%', so the arguments still line up.
void SettingStore::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

// Auto matches substrings of the extension. "sqlite" or "db" anywhere selects SQLite and is
// checked before "json", so an extension containing both goes to SQLite. An unknown extension
// returns false and logs nothing.
bool SettingStore::save(const std::string& path, FileType type) const
{
    switch (type) {
    case Auto: {
        const std::string extension = Utils::getFileExtension(path);
        if (extension.find("sqlite") != std::string::npos || extension.find("db") != std::string::npos)
            return saveSQLite(path);
        if (extension.find("json") != std::string::npos)
            return saveJSON(path);
        return false;
    }
    case SQLite:
        return saveSQLite(path);
    case JSON:
        return saveJSON(path);
    }
    // Reached only for a value outside the enum.
    return false;
}

// Uses the same extension rules as save, so a file that save wrote with Auto is loaded back in the
// same format.
bool SettingStore::load(const std::string& path, FileType type)
{
    switch (type) {
    case Auto: {
        const std::string extension = Utils::getFileExtension(path);
        if (extension.find("sqlite") != std::string::npos || extension.find("db") != std::string::npos)
            return loadSQLite(path);
        if (extension.find("json") != std::string::npos)
            return loadJSON(path);
        return false;
    }
    case SQLite:
        return loadSQLite(path);
    case JSON:
        return loadJSON(path);
    }
    return false;
}

bool SettingStore::saveJSON(const std::string& path) const
{
    // Composed before any file is touched, so that a store that cannot be
    // written leaves the old file as it was.
    const std::string text = toJson().dump(4);

    // A link stays a link: the file it points to is the one replaced.
    std::string target = path;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // realpath allocates its result, which is freed here. When it fails, as with a dangling
        // link, the link's own path stays the target.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            ::free(resolved);
        }
    }

    // A secret stays with its owner; otherwise a replaced file keeps the
    // permissions it had.
    mode_t mode = 0644;
    bool keepMode = false;
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISREG(existing.st_mode)) {
        // Only the permission bits are kept.
        mode = existing.st_mode & 0777;
        keepMode = true;
    }

    // A name that cannot be a regular file is refused before its sibling is
    // looked at: the sibling of "" or "dir/" would be some unrelated ".temp",
    // and a device or pipe must not be replaced by a file.
    if (target.empty() || target.back() == '/' || (exists && !S_ISREG(existing.st_mode))) {
        // The error is chosen per case: empty name gives ENOENT; a trailing '/' with nothing
        // there, or a directory, gives EISDIR; a device, pipe or socket gives EINVAL.
        const int error = target.empty() ? ENOENT : (!exists || S_ISDIR(existing.st_mode)) ? EISDIR : EINVAL;
        log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), errorText(error).c_str());
        return false;
    }
    // Overrides the existing file's mode too: a 0644 file becomes 0600 once a password key is
    // stored.
    if (holdsPassword()) {
        mode = 0600;
        keepMode = true;
    }

    // A sibling left over from an interrupted save is replaced; created
    // exclusively so that the permissions are the ones chosen here.
    TempFileWriter::Options options;
    options.mode = mode;
    options.forceMode = keepMode;
    options.removeOnFailure = true;
    // Computed only for the messages below.
    const std::string tempPath = TempFileWriter::tempPath(target);
    const TempFileWriter::Outcome written = TempFileWriter::writeTemp(target, text, options);
    if (!written) {
        switch (written.step) {
        case TempFileWriter::Step::Open:
            log(Log::Error, "saveJSON(): could not open file '%s': %s.", tempPath.c_str(), errorText(written.error).c_str());
            break;
        case TempFileWriter::Step::Write:
            // A Write failure with no errno is a short write; the counts show how far it got.
            if (written.error == 0) {
                log(Log::Error, "saveJSON(): partial write in file '%s': %d/%d", tempPath.c_str(),
                    static_cast<int>(written.written), static_cast<int>(text.size()));
                break;
            }
            log(Log::Error, "saveJSON(): could not write in file '%s': %s", tempPath.c_str(), errorText(written.error).c_str());
            break;
        default:
            log(Log::Error, "saveJSON(): could not write in file '%s': %s", tempPath.c_str(), errorText(written.error).c_str());
            break;
        }
        return false;
    }
    const TempFileWriter::Outcome renamed = TempFileWriter::replace(target, written.sibling);
    if (!renamed) {
        log(Log::Error, "saveJSON(): could not rename '%s' to '%s': %s", tempPath.c_str(), target.c_str(),
            errorText(renamed.error).c_str());
        // The sibling that failed to replace the target is removed so that it is not left next to
        // it.
        DiskWatch::call([&tempPath] { return ::unlink(tempPath.c_str()); });
        return false;
    }
    TempFileWriter::syncDirectory(target);
    return true;
}

bool SettingStore::loadJSON(const std::string& path)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    // Parsed in full before the store changes; a malformed file throws and
    // leaves every setting in place.
    nlohmann::json document;
    in >> document;
    // Cleared without announcing: keys missing from the file vanish silently, while every key in
    // the file is announced as new, even one whose value is unchanged.
    m_settings.clear();
    updateFromJson(document);
    return true;
}

bool SettingStore::saveSQLite(const std::string& path) const
{
    try {
        // A database that is to hold a secret is made owner-only before
        // anything is written: a new one before SQLite creates it with the
        // default permissions, an existing one (and so its journal, which
        // takes the database's permissions) by narrowing its own. A pipe
        // under the name is not waited on.
        if (holdsPassword()) {
            const DiskWatch::Call narrowing;
            // O_CREAT with 0600 makes a new file owner-only before SQLite opens it.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
            if (fd >= 0) {
                struct stat st;
                // Only narrows, and only when group or other bits are set: 0644 becomes 0600, and
                // 0600 is left alone.
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
                    ::fchmod(fd, st.st_mode & 0700);
                ::close(fd);
            }
        }
        ::SQLite::Database db(path, ::SQLite::OPEN_READWRITE | ::SQLite::OPEN_CREATE, 2000);
        ::SQLite::Transaction transaction(db);
        // Dropped and recreated inside the transaction: an exception before commit rolls back, and
        // the old table stays as it was.
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        ::SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& entry : m_settings) {
            insert.bind(1, entry.first);
            // Each value is stored as text together with its type number, and loadSQLite rebuilds
            // the Variant from the two.
            insert.bind(2, entry.second.toString());
            insert.bind(3, static_cast<int>(entry.second.type()));
            insert.exec();
            // Reset so the same prepared statement can bind the next row.
            insert.reset();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "saveSQLite(): %s", e.what());
        return false;
    }
}

// Merges into the current settings without clearing them and without announcing. A missing table
// throws and returns false; an error part-way keeps the rows already read.
bool SettingStore::loadSQLite(const std::string& path)
{
    try {
        ::SQLite::Database db(path, ::SQLite::OPEN_READONLY);
        ::SQLite::Statement query(db, "SELECT * FROM settings");
        // SELECT * relies on the column order key, value, type that saveSQLite creates. A NULL key
        // or value is read as an empty string.
        while (query.executeStep()) {
            const ::SQLite::Column key = query.getColumn(0);
            const ::SQLite::Column value = query.getColumn(1);
            const ::SQLite::Column type = query.getColumn(2);
            m_settings[key.isNull() ? std::string() : key.getString()] =
                Variant(value.isNull() ? std::string() : value.getString(), static_cast<Variant::Type>(type.getInt()));
        }
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "loadSQLite(): %s", e.what());
        return false;
    }
}
