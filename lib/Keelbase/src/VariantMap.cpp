/*
 * Holds settings as a flat map from '/'-separated path keys to variants and converts between that
 * map and nested JSON. set spreads a Map value into keys below its key; get returns an exact entry
 * or gathers everything below a key into one Map value; erase removes a key with its subtree.
 * toJson composes the nested document in two passes: first it counts keys per path in KeyCounts to
 * bound array indices, then it places every value. fromJson clears the map and refills it by
 * flattening a document, and the static forms work on any Entries map.
 */
#include "VariantMap.h"

#include <algorithm>
#include <list>
#include <stdexcept>

#include "String.h"
#include "Utils.h"

namespace {

// How many keys lie below each path, in a flat table of nodes (one per
// distinct path) rather than nested ones, so that a key of very many parts
// neither recurses nor copies its prefixes.
class KeyCounts
{
public:
    // Node 0 is the root, the empty path, and it exists from the start.
    KeyCounts()
        : m_nodes(1)
    {
    }

    // Counts the key below every one of its prefixes and returns, per part,
    // the node of the path that part is placed in.
    std::vector<std::size_t> add(const std::vector<std::string>& parts)
    {
        // Example: adding "a/0" and then "a/1" gives the root a count of 2 and node "a" a count of
        // 2, and both calls return {0, index of "a"}.
        std::vector<std::size_t> parents;
        parents.reserve(parts.size());
        std::size_t node = 0;
        for (const std::string& part : parts) {
            parents.push_back(node);
            // The count is raised on the node a part descends from, so a node's count is how many
            // keys go on below its path; the last node of a key is not counted.
            ++m_nodes[node].below;
            auto found = m_nodes[node].children.find(part);
            if (found != m_nodes[node].children.end()) {
                node = found->second;
            } else {
                // Indices are used rather than references because emplace_back may reallocate the
                // vector and move every node.
                const std::size_t created = m_nodes.size();
                m_nodes.emplace_back();
                m_nodes[node].children.emplace(part, created);
                node = created;
            }
        }
        return parents;
    }

    std::size_t below(std::size_t node) const { return m_nodes[node].below; }

private:
    struct Node
    {
        std::map<std::string, std::size_t> children;
        std::size_t below = 0;
    };
    std::vector<Node> m_nodes;
};

std::string subKey(const std::string& entryKey, const std::string& key)
{
    // Example: entry "a/b/c" with key "a" gives start 2 and "b/c"; a start at or past the end
    // gives the empty string.
    const std::size_t found = entryKey.find(key);
    const std::size_t start = found == std::string::npos ? key.size() : found + key.size() + 1;
    return start < entryKey.size() ? entryKey.substr(start) : std::string();
}

} // namespace

VariantMap::VariantMap(const Entries& entries)
    : m_entries(entries)
{
}

VariantMap& VariantMap::operator=(const VariantMap& other)
{
    if (this != &other)
        m_entries = other.m_entries;
    return *this;
}

bool VariantMap::exists(const std::string& key) const
{
    return m_entries.find(key) != m_entries.end();
}

std::vector<std::string> VariantMap::keys() const
{
    std::vector<std::string> result;
    result.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        result.push_back(entry.first);
    return result;
}

const Variant& VariantMap::operator[](const std::string& key) const
{
    auto found = m_entries.find(key);
    if (found == m_entries.end())
        throw std::out_of_range("Key not found: " + key);
    return found->second;
}

Variant& VariantMap::operator[](const std::string& key)
{
    // Unlike the const form, a missing key is inserted with a Null variant.
    return m_entries[key];
}

void VariantMap::set(const std::string& key, const Variant& value)
{
    // Every other tag, Null included, replaces the entry as it is.
    if (value.type() != Variant::Map) {
        m_entries[key] = value;
        return;
    }
    // Parsed in full before anything is stored.
    const VariantMap sub = value.toMap();
    // Entries already below the key, and any exact entry for it, stay; sub-entries with the same
    // names are overwritten. An empty Map stores nothing.
    for (const auto& entry : sub.m_entries)
        m_entries[key + "/" + entry.first] = entry.second;
}

Variant VariantMap::get(const std::string& key) const
{
    return gather(m_entries, key);
}

void VariantMap::erase(const std::string& key)
{
    eraseTree(m_entries, key);
}

VariantMap& VariantMap::merge(const VariantMap& other)
{
    for (const auto& entry : other.m_entries)
        m_entries.insert(entry);
    return *this;
}

std::string VariantMap::toString() const
{
    // Each column is at least 10 wide and grows to its longest text; for example, a longest key of
    // 16 characters gives a border of 18 dashes over that column.
    std::size_t keyWidth = 10;
    std::size_t valueWidth = 10;
    for (const auto& entry : m_entries) {
        keyWidth = std::max(keyWidth, entry.first.size());
        valueWidth = std::max(valueWidth, entry.second.toString().size());
    }
    const std::string border =
        "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+\n";
    const int kw = static_cast<int>(keyWidth);
    const int vw = static_cast<int>(valueWidth);

    std::string text = border;
    text += ::String::format("| %-*s | %-*s |", kw, "KEY", vw, "VALUE") + "\n";
    text += border;
    for (const auto& entry : m_entries) {
        text += ::String::format("| %-*s : %-*s |", kw, entry.first.c_str(), vw,
                                 entry.second.toString().c_str())
            + "\n";
    }
    text += border;
    return text;
}

VariantMap& VariantMap::fromJson(const nlohmann::json& document)
{
    // Cleared first, so keys that are absent from the document do not survive.
    m_entries.clear();
    flattenDocument(document, [this](const std::string& path, const Variant& value) {
        m_entries[path] = value;
    });
    return *this;
}

nlohmann::json VariantMap::toJson() const
{
    return compose(m_entries);
}

Variant VariantMap::gather(const Entries& entries, const std::string& key)
{
    // An exact entry wins even when keys also exist below it.
    auto exact = entries.find(key);
    if (exact != entries.end())
        return exact->second;

    const std::string pattern = key + "/*";
    VariantMap sub;
    bool gathered = false;
    for (const auto& entry : entries) {
        if (!Utils::match(entry.first, pattern))
            continue;
        // Each match is stored under the part after the key, so "a/x"=1 and "a/y"=2 gathered for
        // "a" give a Map whose JSON is {"x":1,"y":2}.
        sub.set(subKey(entry.first, key), entry.second);
        gathered = true;
    }
    // Building the Map variant composes JSON, so an out-of-bounds array index among the gathered
    // keys throws here.
    return gathered ? Variant(sub) : Variant();
}

void VariantMap::eraseTree(Entries& entries, const std::string& key)
{
    entries.erase(key);
    const std::string pattern = key + "/*";
    // erase returns the next iterator, so removing a match does not skip the entry after it.
    for (auto it = entries.begin(); it != entries.end();) {
        if (Utils::match(it->first, pattern))
            it = entries.erase(it);
        else
            ++it;
    }
}

nlohmann::json VariantMap::compose(const Entries& entries)
{
    struct Placement
    {
        std::vector<std::string> parts;
        std::vector<std::size_t> parents;
        // Points into entries, which outlives this function.
        const Variant* value;
    };
    // Every key is counted before any is placed: the bound of an index
    // depends on all keys below its array, also those that sort later.
    KeyCounts counts;
    std::vector<Placement> placements;
    placements.reserve(entries.size());
    for (const auto& entry : entries) {
        std::vector<std::string> parts = ::String::tokenizeV(entry.first, "/");
        // A key that splits into no parts is left out of the document.
        if (parts.empty())
            continue;
        std::vector<std::size_t> parents = counts.add(parts);
        placements.push_back({std::move(parts), std::move(parents), &entry.second});
    }

    // Entries come in key order, so "x/10" is placed before "x/2": the null padding fills the
    // earlier slots, which the later keys then overwrite.
    nlohmann::json document;
    for (const Placement& placement : placements) {
        nlohmann::json* node = &document;
        for (std::size_t i = 0; i < placement.parts.size(); ++i) {
            const std::string& part = placement.parts[i];
            if (::String::isNumeric(part)) {
                // Bounded before the array grows: an index may name at most
                // one element past the keys below this array, so padding
                // with nulls never outgrows the map itself.
                const long long index = ::String::toInteger(part, 0);
                // Example: a lone key "list/1" counts 1 below "list", so index 1 is allowed and
                // gives [null, value], while a lone "list/2" throws. Eleven keys "list/0" to
                // "list/10" allow index 10.
                if (index < 0 || index > MaxArrayIndex
                    || static_cast<unsigned long long>(index) > counts.below(placement.parents[i])) {
                    std::string key;
                    for (const std::string& p : placement.parts)
                        key += (key.empty() ? "" : "/") + p;
                    throw std::out_of_range("Array index out of range in key: " + key);
                }
                // The library turns a null node into an array and pads it with nulls up to the
                // index. A node already holding another kind of value makes it throw its type
                // error, as "a"=1 beside "a/b" does.
                node = &(*node)[static_cast<std::size_t>(index)];
            } else {
                node = &(*node)[part];
            }
        }
        *node = valueToJson(*placement.value);
    }
    return document;
}

nlohmann::json VariantMap::valueToJson(const Variant& value)
{
    switch (value.type()) {
    case Variant::Null:
        return nullptr;
    case Variant::String:
        // Always a string, whatever it begins with: a password such as
        // "{abc" must come back as the text it was.
        return value.toString();
    case Variant::Int:
        return value.toInt();
    case Variant::UInt:
        return value.toUInt();
    case Variant::Double:
        return value.toDouble();
    case Variant::Bool:
        return value.toBool();
    case Variant::Map:
        // With exceptions enabled, a Map text that is not valid JSON throws instead of yielding a
        // discarded value.
        return nlohmann::json::parse(value.toString(), nullptr, true, false);
    }
    // Reached only for a tag value outside the enumerators.
    return nullptr;
}

Variant VariantMap::leafToVariant(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return Variant(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
        return Variant(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        // Each JSON number kind keeps its own tag, so an unsigned value above the signed range
        // comes back as UInt and composes unchanged.
        return Variant(static_cast<long long>(value.get<nlohmann::json::number_integer_t>()));
    case nlohmann::json::value_t::number_unsigned:
        return Variant(static_cast<unsigned long long>(value.get<nlohmann::json::number_unsigned_t>()));
    case nlohmann::json::value_t::number_float:
        return Variant(value.get<double>());
    // Null, and every kind not listed above, becomes a Null variant.
    default:
        return Variant();
    }
}

bool operator==(const VariantMap& a, const VariantMap& b)
{
    // Compares keys and variants; variants compare by tag and text, so 1 and 1u under the same key
    // differ.
    return a.m_entries == b.m_entries;
}

bool operator!=(const VariantMap& a, const VariantMap& b)
{
    return !(a == b);
}
