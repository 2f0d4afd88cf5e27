#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ErrorCode.h"

// Local files that outside requests name, kept inside one base directory.
// A name is relative: no leading '/', no empty, "." or ".." component, and
// no component that is a symbolic link (each directory is opened with
// O_NOFOLLOW below the base), so a request can never reach outside the base
// directory. Nothing here creates a directory.
class LocalFiles
{
public:
    // An open directory inside the base and the last component of a name.
    // Owns the descriptor.
    class Target
    {
    public:
        Target() = default;
        Target(int directory, std::string leaf);
        ~Target();
        Target(Target&& other) noexcept;
        Target& operator=(Target&& other) noexcept;
        Target(const Target&) = delete;
        Target& operator=(const Target&) = delete;

        const std::string& leaf() const { return name; }
        // Writes the bytes to a temporary sibling (created exclusively),
        // syncs it, renames it over the leaf and syncs the directory. On
        // failure the old file stays as it was and no temporary is left.
        Common::ErrorCode replace(const std::vector<uint8_t>& bytes) const;
        // Reads the whole regular file at the leaf; 226 missing, 228 not
        // a regular file or unreadable.
        Common::ErrorCode read(std::vector<uint8_t>& bytes) const;

    private:
        int fd = -1;
        std::string name;
    };

    // The longest name component the file system takes.
    static constexpr std::size_t MaxNameBytes = 255;

    // True when the name has the form above (the file system is not asked).
    static bool isValidName(const std::string& name);
    // 201 for a bad name, a symbolic link on the way or at the leaf, or a
    // leaf that is there but no regular file; 226 when the base or a
    // directory on the way does not exist.
    static Common::ErrorCode resolve(const std::string& base, const std::string& name, Target& target);
};
