// Feeds outside bytes to the JSON flattening and composing of VariantMap and
// to the settings store built on it: as a JSON document read whole, and as
// lines of path keys. Composing may refuse a document, but never crashes and
// never builds more than a bounded number of nodes from the keys it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "JsonReader.h"
#include "SettingStore.h"
#include "String.h"
#include "Variant.h"
#include "VariantMap.h"

namespace
{

std::size_t countNodes(const nlohmann::json& document)
{
    std::size_t n = 0;
    std::vector<const nlohmann::json*> pending{&document};
    while (!pending.empty()) {
        const nlohmann::json* node = pending.back();
        pending.pop_back();
        ++n;
        if (node->is_structured()) {
            for (const auto& child : *node)
                pending.push_back(&child);
        }
    }
    return n;
}

void composeBounded(const VariantMap& map)
{
    std::size_t parts = 0;
    for (const std::string& key : map.keys())
        parts += String::tokenize(key, "/").size();
    try {
        const nlohmann::json document = map.toJson();
        if (countNodes(document) > 3 * parts + 1)
            std::abort();
        // A composed document flattens again without trouble.
        VariantMap again;
        again.fromJson(document);
        (void)Variant(again);
    } catch (const std::exception&) {
        // Conflicting keys, bad indices and invalid texts are refused.
    }
}

// Random bytes rarely parse as JSON, so the same bytes also drive the
// building of a document: nested objects and arrays, numeric member names,
// strings that begin with '{', numbers of every kind and nulls.
nlohmann::json buildDocument(const std::string& input)
{
    nlohmann::json root = nlohmann::json::object();
    std::vector<nlohmann::json*> open{&root};
    for (const char c : input) {
        const auto b = static_cast<unsigned char>(c);
        nlohmann::json& top = *open.back();
        auto add = [&](nlohmann::json value) -> nlohmann::json* {
            if (top.is_array()) {
                top.push_back(std::move(value));
                return &top.back();
            }
            const std::string name = b % 7 == 0 ? std::to_string(b % 12) : std::string(1, static_cast<char>('a' + b % 5));
            top[name] = std::move(value);
            return &top[name];
        };
        switch (b % 8) {
        case 0:
            open.push_back(add(nlohmann::json::object()));
            break;
        case 1:
            open.push_back(add(nlohmann::json::array()));
            break;
        case 2:
            if (open.size() > 1)
                open.pop_back();
            break;
        case 3:
            add(b);
            break;
        case 4:
            add(-static_cast<int>(b));
            break;
        case 5:
            add(b / 7.0);
            break;
        case 6:
            add(std::string("{") + static_cast<char>(b));
            break;
        default:
            add(nullptr);
            break;
        }
    }
    return root;
}

void flattenAndCompose(const nlohmann::json& document)
{
    VariantMap map;
    map.fromJson(document);
    composeBounded(map);

    SettingStore store;
    store.updateFromJson(document);
    try {
        (void)store.toJson();
        if (!store.keys().empty())
            (void)store.get(store.keys().front().substr(0, 1));
    } catch (const std::exception&) {
    }
}

// Every line a key; the value tags rotate through the kinds, Map texts
// included, so that parsing of stored texts is reached too.
void composeKeyLines(const std::string& input)
{
    VariantMap keyed;
    std::size_t start = 0;
    int n = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string text = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        keyed[key] = Variant(text, static_cast<Variant::Type>(n++ % 8));
        start = end + 1;
    }
    composeBounded(keyed);
    try {
        (void)keyed.get(keyed.keys().front());
        (void)keyed.toString();
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how the rest is read, so that each input costs
    // one walk rather than three.
    // Longer inputs add cost under the sanitizers but no new shapes.
    const std::string input(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 256));
    switch (data[0] % 3) {
    case 0: {
        // Read as the service reads outside JSON: the whole input, so that
        // no text with a zero byte in it is ever taken for a document.
        nlohmann::json document;
        if (JsonReader::read(input, {input.size(), static_cast<int>(input.size())}, document)
            == JsonReader::Outcome::Read) {
            if (input.find('\0') != std::string::npos)
                std::abort();
            flattenAndCompose(document);
        }
        break;
    }
    case 1:
        flattenAndCompose(buildDocument(input));
        break;
    default:
        composeKeyLines(input);
        break;
    }
    return 0;
}
