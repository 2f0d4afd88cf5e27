#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "Signal.h"
#include "Variant.h"
#include "VariantMap.h"

// Settings under '/'-separated path keys, announcing every changed setting
// through `changed`, convertible to and from nested JSON documents, printable
// to the log, and kept as a JSON file or as a table in an SQLite database.
//
// The store takes no lock: one store used from several threads needs its
// owner's serialisation. `changed` runs its slots on the storing thread
// under the signal's lock, so a slot must not store into the same store.
class SettingStore
{
public:
    enum FileType
    {
        Auto = 0,
        SQLite = 1,
        JSON = 2,
    };

    // The text printed in place of a password.
    static const char* const PasswordMask;

    SettingStore() = default;
    // The copy gets a signal of its own without slots.
    SettingStore(const SettingStore& other);
    // Replaces the settings and keeps this store's signal and its slots.
    SettingStore& operator=(const SettingStore& other);
    virtual ~SettingStore() = default;

    // Stores and announces the value unless the same text and tag are
    // stored already.
    void setValue(const std::string& key, const Variant& value);
    // A Map value is stored as its entries below the key.
    void set(const std::string& key, const Variant& value);
    // The exact setting, or everything below the key as one Map value, or
    // a Null value when there is neither.
    Variant get(const std::string& key) const;

    // Inserts a Null value for a missing key; does not announce.
    Variant& operator[](const std::string& key);
    bool exists(const std::string& key) const;
    std::vector<std::string> keys() const;
    // Removes the key and everything below it, silently.
    void erase(const std::string& key);

    SettingStore& merge(const VariantMap& map);
    SettingStore& updateFromMap(const VariantMap& map);
    static SettingStore fromMap(const VariantMap& map);
    VariantMap toMap() const;
    void load(std::map<std::string, Variant>&& settings);

    // Flattens one value under the path, announcing each change.
    void parse(const std::string& path, const nlohmann::json& value);
    // Merges a document: settings it does not name stay as they are.
    SettingStore& updateFromJson(const nlohmann::json& document);
    static SettingStore fromJson(const nlohmann::json& document);
    // Arrays come back in index order; passes on the JSON library's errors.
    nlohmann::json toJson() const;

    // The settings as a table at info level, passwords masked.
    void print() const;
    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool save(const std::string& path, FileType type) const;
    bool load(const std::string& path, FileType type);
    // Written to a sibling and renamed over the target, so that a reader
    // never sees half a file; owner-only when the store holds a password.
    bool saveJSON(const std::string& path) const;
    bool loadJSON(const std::string& path);
    bool saveSQLite(const std::string& path) const;
    bool loadSQLite(const std::string& path);

    // True for a key whose last part is "password".
    static bool isPasswordKey(const std::string& key);
    bool holdsPassword() const;

    Signal<std::string> changed;

private:
    std::map<std::string, Variant> m_settings;
};
