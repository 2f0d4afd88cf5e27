/*
 * Keeps every value as text beside a type tag: each constructor and assignment formats its
 * argument into that text and sets the tag, and each reader parses the text again on every call,
 * so the tag never changes how a number is read. Map values are stored as the JSON text dumped
 * from VariantMap::toJson, and toMap parses that text back into a VariantMap. Equality compares
 * both the tag and the text.
 */
#include "Variant.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "String.h"
#include "VariantMap.h"

namespace {

std::string decimal(long long value)
{
    return ::String::fromInteger(value, 10, 1, '0');
}

std::string decimal(unsigned long long value)
{
    // The text functions write signed values only; an unsigned value above
    // the signed range still has to come out as its own digits.
    return std::to_string(value);
}

long long readInteger(const std::string& text)
{
    return ::String::toInteger(text, 0);
}

// Reads as readInteger does, except that a value above the signed range
// keeps its digits instead of stopping at the signed limit, so that an
// unsigned 64-bit setting survives being written and read back.
unsigned long long readUnsigned(const std::string& text)
{
    // Any result below the signed maximum is simply cast, so "-1" comes back as
    // 18446744073709551615, because the conversion wraps modulo 2^64.
    const long long value = readInteger(text);
    if (value != std::numeric_limits<long long>::max())
        return static_cast<unsigned long long>(value);
    // Only a result equal to the signed maximum is read again, with the base taken from the
    // prefix: "0x" gives 16 and reading starts after it, a leading "0" gives 8, and anything else
    // gives 10.
    int base = 10;
    std::size_t start = 0;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        start = 2;
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
        start = 1;
    }
    errno = 0;
    const unsigned long long wide = std::strtoull(text.c_str() + start, nullptr, base);
    // A value wider than 64 bits saturates at the unsigned maximum, which strtoull reports with
    // ERANGE.
    if (errno == ERANGE)
        return std::numeric_limits<unsigned long long>::max();
    // The larger reading wins, so text that really is the signed maximum keeps that value, while
    // "18446744073709551615" comes back whole from strtoull.
    return wide > static_cast<unsigned long long>(value) ? wide : static_cast<unsigned long long>(value);
}

} // namespace

Variant::Variant()
    : m_type(Null)
{
}

Variant::Variant(const std::string& value)
    : m_value(value)
    , m_type(String)
{
}

Variant::Variant(const char* value)
    : m_value(value ? value : "")
    , m_type(String)
{
}

Variant::Variant(const std::string& value, Type type)
    : m_value(value)
    , m_type(type)
{
}

// Cast through signed char so that a byte with the high bit set reads as negative whether or not
// plain char is signed: byte 0xFF becomes "-1".
Variant::Variant(char value)
    : m_value(decimal(static_cast<long long>(static_cast<signed char>(value))))
    , m_type(Int)
{
}

Variant::Variant(unsigned char value)
    : m_value(decimal(static_cast<long long>(value)))
    , m_type(UInt)
{
}

Variant::Variant(short value)
    : m_value(decimal(static_cast<long long>(value)))
    , m_type(Int)
{
}

Variant::Variant(unsigned short value)
    : m_value(decimal(static_cast<long long>(value)))
    , m_type(UInt)
{
}

Variant::Variant(int value)
    : m_value(decimal(static_cast<long long>(value)))
    , m_type(Int)
{
}

Variant::Variant(unsigned int value)
    : m_value(decimal(static_cast<long long>(value)))
    , m_type(UInt)
{
}

Variant::Variant(long value)
    : m_value(decimal(static_cast<long long>(value)))
    , m_type(Int)
{
}

// Passed as unsigned long long, because a long-sized unsigned value above the signed maximum would
// turn negative on the signed path.
Variant::Variant(unsigned long value)
    : m_value(decimal(static_cast<unsigned long long>(value)))
    , m_type(UInt)
{
}

Variant::Variant(long long value)
    : m_value(decimal(value))
    , m_type(Int)
{
}

Variant::Variant(unsigned long long value)
    : m_value(decimal(value))
    , m_type(UInt)
{
}

Variant::Variant(double value)
    : m_value(::String::fromDouble(value))
    , m_type(Double)
{
}

Variant::Variant(bool value)
    : m_value(::String::fromBool(value))
    , m_type(Bool)
{
}

// An exception from toJson or dump leaves the constructor, so no variant is made.
Variant::Variant(const VariantMap& value)
    : m_value(value.toJson().dump())
    , m_type(Map)
{
}

void Variant::setInteger(long long value, Type type)
{
    // Takes only the signed width, so the unsigned long and unsigned long long assignments write
    // their text directly instead of coming through here.
    m_value = decimal(value);
    m_type = type;
}

Variant& Variant::operator=(const std::string& value)
{
    m_value = value;
    m_type = String;
    return *this;
}

Variant& Variant::operator=(const char* value)
{
    m_value = value ? value : "";
    m_type = String;
    return *this;
}

Variant& Variant::operator=(char value)
{
    setInteger(static_cast<signed char>(value), Int);
    return *this;
}

Variant& Variant::operator=(unsigned char value)
{
    setInteger(value, Int);
    return *this;
}

Variant& Variant::operator=(short value)
{
    setInteger(value, Int);
    return *this;
}

Variant& Variant::operator=(unsigned short value)
{
    setInteger(value, Int);
    return *this;
}

Variant& Variant::operator=(int value)
{
    setInteger(value, Int);
    return *this;
}

Variant& Variant::operator=(unsigned int value)
{
    setInteger(value, UInt);
    return *this;
}

Variant& Variant::operator=(long value)
{
    setInteger(value, Int);
    return *this;
}

Variant& Variant::operator=(unsigned long value)
{
    m_value = decimal(static_cast<unsigned long long>(value));
    m_type = UInt;
    return *this;
}

Variant& Variant::operator=(long long value)
{
    setInteger(value, Int);
    return *this;
}

Variant& Variant::operator=(unsigned long long value)
{
    m_value = decimal(value);
    m_type = UInt;
    return *this;
}

Variant& Variant::operator=(double value)
{
    m_value = ::String::fromDouble(value);
    m_type = Double;
    return *this;
}

Variant& Variant::operator=(bool value)
{
    m_value = ::String::fromBool(value);
    m_type = Bool;
    return *this;
}

Variant& Variant::operator=(const VariantMap& value)
{
    // Composed first, so that a map that cannot be written leaves this
    // variant unchanged.
    std::string text = value.toJson().dump();
    m_value = std::move(text);
    m_type = Map;
    return *this;
}

int64_t Variant::toInt() const
{
    return readInteger(m_value);
}

uint64_t Variant::toUInt() const
{
    return readUnsigned(m_value);
}

double Variant::toDouble() const
{
    return ::String::toDouble(m_value);
}

bool Variant::toBool() const
{
    return ::String::toBool(m_value);
}

VariantMap Variant::toMap() const
{
    VariantMap map;
    // Any other tag yields an empty map without reading the text. A Map text that is not valid
    // JSON throws the library's parse error, since exceptions are enabled and comments are not
    // allowed.
    if (m_type == Map)
        map.fromJson(nlohmann::json::parse(m_value, nullptr, true, false));
    return map;
}

Variant::operator char() const
{
    return static_cast<char>(readInteger(m_value));
}

Variant::operator unsigned char() const
{
    // There is no range check and the parsed value is just cast, so "300" gives 44 (300 mod 256)
    // and "-1" gives 255.
    return static_cast<unsigned char>(readInteger(m_value));
}

Variant::operator short() const
{
    return static_cast<short>(readInteger(m_value));
}

Variant::operator unsigned short() const
{
    return static_cast<unsigned short>(readInteger(m_value));
}

Variant::operator int() const
{
    return static_cast<int>(readInteger(m_value));
}

Variant::operator unsigned int() const
{
    // Read through the signed path, so "-1" gives the largest unsigned int.
    return static_cast<unsigned int>(readInteger(m_value));
}

Variant::operator long() const
{
    return static_cast<long>(readInteger(m_value));
}

Variant::operator unsigned long() const
{
    // Uses readUnsigned, so where unsigned long is 64 bits wide a value above the signed range
    // keeps its digits.
    return static_cast<unsigned long>(readUnsigned(m_value));
}

bool operator==(const Variant& a, const Variant& b)
{
    // Tags count: Variant(1) and Variant(1u) both hold "1" yet differ as Int and UInt, and two
    // Doubles are equal only when their texts match.
    return a.type() == b.type() && a.toString() == b.toString();
}

bool operator!=(const Variant& a, const Variant& b)
{
    return !(a == b);
}
