#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Variant.h"

// Variants under '/'-separated path keys ("mqtt/log/payload", "list/0"),
// converting between that flat form and nested JSON documents.
//
// Keys sort byte-wise, so index parts sort as text ("x/10" before "x/2");
// composing places array elements by index all the same.
class VariantMap
{
public:
    using Entries = std::map<std::string, Variant>;

    // Largest array index a key may name. Together with the rule that an
    // index may not exceed the number of keys below its array, it keeps a
    // single key from making an array of millions of null elements.
    static constexpr long long MaxArrayIndex = 100000;

    VariantMap() = default;
    VariantMap(const Entries& entries);
    VariantMap(const VariantMap& other) = default;
    virtual ~VariantMap() = default;

    VariantMap& operator=(const VariantMap& other);

    bool exists(const std::string& key) const;
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    std::vector<std::string> keys() const;

    // Throws std::out_of_range ("Key not found: " + key) for a missing key.
    const Variant& operator[](const std::string& key) const;
    Variant& operator[](const std::string& key);

    // A Map value is stored as its entries below the key.
    void set(const std::string& key, const Variant& value);
    // The exact entry, or else everything below the key as one Map value.
    Variant get(const std::string& key) const;
    // Removes the key and everything below it.
    void erase(const std::string& key);
    // Adds the other map's entries whose keys are missing here.
    VariantMap& merge(const VariantMap& other);

    std::string toString() const;

    // Replaces every entry by the flattened document.
    VariantMap& fromJson(const nlohmann::json& document);
    // Passes on the JSON library's type and parse errors, and throws
    // std::out_of_range for an array index that is negative or out of bounds.
    nlohmann::json toJson() const;

    // The forms behind get, erase and toJson, shared with the settings
    // store, which keeps its settings in a plain map.
    static Variant gather(const Entries& entries, const std::string& key);
    static void eraseTree(Entries& entries, const std::string& key);
    static nlohmann::json compose(const Entries& entries);
    // The JSON form of one value: Map texts are parsed, every other text is
    // taken as it is.
    static nlohmann::json valueToJson(const Variant& value);
    // Walks a document in key order, calling store(path, value) for every
    // leaf; objects and arrays without members make no call.
    template <typename Store>
    static void flatten(const std::string& path, const nlohmann::json& value, Store&& store);
    // The same walk from a document's top: members and elements without a
    // leading '/', a lone string, number or boolean under the empty key,
    // and nothing for null.
    template <typename Store>
    static void flattenDocument(const nlohmann::json& document, Store&& store);
    static Variant leafToVariant(const nlohmann::json& value);

private:
    friend bool operator==(const VariantMap& a, const VariantMap& b);

    Entries m_entries;
};

bool operator==(const VariantMap& a, const VariantMap& b);
bool operator!=(const VariantMap& a, const VariantMap& b);

template <typename Store>
void VariantMap::flatten(const std::string& path, const nlohmann::json& value, Store&& store)
{
    // An explicit stack rather than recursion: a deeply nested document
    // from outside must not exhaust the thread's stack.
    struct Pending
    {
        std::string path;
        const nlohmann::json* value;
    };
    std::vector<Pending> stack;
    stack.push_back({path, &value});
    while (!stack.empty()) {
        Pending item = std::move(stack.back());
        stack.pop_back();
        const nlohmann::json& node = *item.value;
        if (node.is_object()) {
            // Pushed in reverse so that members come off in key order.
            for (auto it = node.rbegin(); it != node.rend(); ++it)
                stack.push_back({item.path + "/" + it.key(), &it.value()});
        } else if (node.is_array()) {
            for (std::size_t i = node.size(); i-- > 0;)
                stack.push_back({item.path + "/" + std::to_string(i), &node[i]});
        } else {
            store(item.path, leafToVariant(node));
        }
    }
}

template <typename Store>
void VariantMap::flattenDocument(const nlohmann::json& document, Store&& store)
{
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it)
            flatten(it.key(), it.value(), store);
    } else if (document.is_array()) {
        for (std::size_t i = 0; i < document.size(); ++i)
            flatten(std::to_string(i), document[i], store);
    } else if (!document.is_null()) {
        store(std::string(), leafToVariant(document));
    }
}
