#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

// Board requests and answers carry every value in its own width, least
// significant byte first. These helpers are the one place where that byte
// order is written down.

namespace Common {

namespace detail {

template <typename T, bool IsEnum = std::is_enum<T>::value>
struct RawOf
{
    using type = T;
};

template <typename T>
struct RawOf<T, true>
{
    using type = typename std::underlying_type<T>::type;
};

} // namespace detail

// Appends the value's bytes, sizeof(T) of them, least significant first.
template <typename T>
void appendLittleEndian(std::vector<uint8_t>& out, T value)
{
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "integral or enumeration values only");
    using Raw = typename detail::RawOf<T>::type;
    uint64_t raw = static_cast<uint64_t>(static_cast<Raw>(value));
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<uint8_t>(raw & 0xFF));
        raw >>= 8;
    }
}

// Reads sizeof(T) bytes at the offset, least significant first. The caller
// has checked that the bytes are there.
template <typename T>
T readLittleEndian(const std::vector<uint8_t>& in, size_t offset)
{
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "unsigned integral values only");
    uint64_t raw = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        raw |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
    }
    return static_cast<T>(raw);
}

// A new request: the category, the command and every further value in
// order, each in its own width.
template <typename Category, typename Command, typename... Values>
std::vector<uint8_t> bufferComposer(Category category, Command command, Values... values)
{
    std::vector<uint8_t> out;
    out.reserve(sizeof(Category) + sizeof(Command) + (sizeof(Values) + ... + 0));
    appendLittleEndian(out, category);
    appendLittleEndian(out, command);
    (appendLittleEndian(out, values), ...);
    return out;
}

} // namespace Common
