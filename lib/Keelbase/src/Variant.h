#pragma once

#include <cstdint>
#include <string>

class VariantMap;

// A settings value held as text with a tag telling what kind of value the
// text is. Numbers and booleans are parsed from the text whenever they are
// read; the tag only decides equality and the JSON form.
class Variant
{
public:
    enum Type : int32_t
    {
        Null = 0,
        String = 1,
        Int = 2,
        UInt = 3,
        Double = 4,
        Bool = 5,
        Map = 6,
    };

    Variant();
    Variant(const std::string& value);
    Variant(const char* value);
    Variant(const std::string& value, Type type);
    // Signed types carry the signed tag so that a negative value composes
    // back as a negative number.
    Variant(char value);
    Variant(unsigned char value);
    Variant(short value);
    Variant(unsigned short value);
    Variant(int value);
    Variant(unsigned int value);
    Variant(long value);
    Variant(unsigned long value);
    Variant(long long value);
    Variant(unsigned long long value);
    Variant(double value);
    Variant(bool value);
    Variant(const VariantMap& value);
    Variant(const Variant& other) = default;
    Variant(Variant&& other) noexcept = default;

    Variant& operator=(const Variant& other) = default;
    Variant& operator=(Variant&& other) noexcept = default;
    Variant& operator=(const std::string& value);
    Variant& operator=(const char* value);
    Variant& operator=(char value);
    Variant& operator=(unsigned char value);
    Variant& operator=(short value);
    Variant& operator=(unsigned short value);
    Variant& operator=(int value);
    Variant& operator=(unsigned int value);
    Variant& operator=(long value);
    Variant& operator=(unsigned long value);
    Variant& operator=(long long value);
    Variant& operator=(unsigned long long value);
    Variant& operator=(double value);
    Variant& operator=(bool value);
    // Leaves the variant as it was when the map cannot be composed.
    Variant& operator=(const VariantMap& value);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Null; }

    const std::string& toString() const { return m_value; }
    int64_t toInt() const;
    uint64_t toUInt() const;
    double toDouble() const;
    bool toBool() const;
    // Only a Map value has entries; any other tag gives an empty map.
    VariantMap toMap() const;

    operator std::string() const { return m_value; }
    operator double() const { return toDouble(); }
    operator bool() const { return toBool(); }
    operator char() const;
    operator unsigned char() const;
    operator short() const;
    operator unsigned short() const;
    operator int() const;
    operator unsigned int() const;
    operator long() const;
    operator unsigned long() const;

private:
    void setInteger(long long value, Type type);

    std::string m_value;
    Type m_type;
};

bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);
