/*
 * Wraps POSIX file, directory and process calls in helpers that report failure through their
 * return values. Existence checks, listing, reading, writing, creating and removing run inside a
 * DiskWatch::Call scope or through DiskWatch::call. Directory listing goes through listEntries,
 * which filters names with the memoized wildcard Matcher. Recursive removal goes through removeAt,
 * which descends through open directory descriptors with the *at calls, and both writeFile
 * overloads share writeAll. The remaining helpers treat paths as plain strings or print bytes as
 * BCD digits and hex dumps.
 */
#include "Utils.h"

#include "DiskWatch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// stat follows links, so a link to a directory counts; any stat failure gives false.
bool isDirectory(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends to out without clearing it and returns false only when the directory cannot be opened.
// The pattern is matched against the bare name, while out receives the full path.
bool listEntries(const std::string& dir, std::list<std::string>& out, const std::string& pattern,
                 bool directories)
{
    const DiskWatch::Call listing;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        // Skips ".", ".." and every hidden name.
        if (name.empty() || name[0] == '.')
            continue;
        const std::string full = Utils::combinePath(dir, name);
        struct stat st{};
        // stat follows links: a link to a directory lists as a directory, and an entry that cannot
        // be stat'ed, such as a dangling link, is dropped.
        if (stat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) != directories)
            continue;
        if (pattern.empty() || Utils::match(name, pattern))
            out.push_back(full);
    }
    closedir(d);
    return true;
}

// Removes the entry `name` below the directory `parent` (AT_FDCWD: the
// working directory) without following any symbolic link, also when the
// tree changes underneath.
void removeAt(int parent, const char* name)
{
    struct stat st{};
    // Not following links means a link is unlinked itself rather than descended into.
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the check above, so
    // nothing outside the tree is touched.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    // Names are gathered before anything is removed, so the stream is not read while its directory
    // changes.
    std::list<std::string> children;
    while (const dirent* entry = readdir(d)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..")
            children.push_back(child);
    }
    // Each child is resolved relative to fd, so renaming a parent mid-walk cannot redirect the
    // removal. Failures are ignored here; the final rmdir fails if anything is left.
    for (const std::string& child : children)
        removeAt(fd, child.c_str());
    // closedir also closes fd, which fdopendir took over, so it must wait until the children are
    // gone.
    closedir(d);
    unlinkat(parent, name, AT_REMOVEDIR);
}

bool writeAll(const std::string& path, const char* data, size_t size, bool newline)
{
    const DiskWatch::Call writing;
    // Creates or truncates the file, with mode 0666 before the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    // Loops over partial writes and retries a write interrupted by a signal. A write of zero bytes
    // counts as a failure so that the loop cannot spin.
    auto put = [&](const char* p, size_t n) {
        while (ok && n > 0) {
            const ssize_t written = ::write(fd, p, n);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
            } else if (written == 0) {
                ok = false;
            } else {
                p += written;
                n -= static_cast<size_t>(written);
            }
        }
    };
    put(data, size);
    if (newline)
        put("\n", 1);
    // Errors from delayed writes can show up only at close, so its result counts too.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Wildcard matching with memory of the states after each '*', so that
// patterns with many stars stay polynomial.
class Matcher
{
public:
    // Numbers each star in order: "a*b*" gives ordinal 0 at index 1 and ordinal 1 at index 3. The
    // memo has one row of text length + 1 entries per star, holding -1 for unknown, 0 for false
    // and 1 for true.
    Matcher(const std::string& text, const std::string& pattern)
        : m_text(text)
        , m_pattern(pattern)
        , m_starOrdinal(pattern.size(), -1)
    {
        int stars = 0;
        for (size_t j = 0; j < pattern.size(); ++j) {
            if (pattern[j] == '*')
                m_starOrdinal[j] = stars++;
        }
        m_memo.assign(static_cast<size_t>(stars) * (text.size() + 1), -1);
    }

    // Steps over literal and '?' characters one at a time and hands off to star at the first '*':
    // "abc" against "a?c" matches a, lets ? take b, matches c and ends with both used up.
    bool from(size_t i, size_t j)
    {
        for (;;) {
            if (j == m_pattern.size())
                return i == m_text.size();
            const char c = m_pattern[j];
            if (c == '*')
                return star(i, j);
            if (i == m_text.size())
                return false;
            if (c != '?' && c != m_text[i])
                return false;
            ++i;
            ++j;
        }
    }

private:
    // Tries the star absorbing 0, 1, 2, … characters. Since each (star, position) pair is solved
    // once, the work stays within stars × length² calls.
    bool star(size_t i, size_t j)
    {
        // A star at the end, or reached with the text used up, matches
        // whatever else the pattern holds.
        if (j + 1 == m_pattern.size() || i == m_text.size())
            return true;
        // For a 3-character text each row has 4 slots, so the second star at position 2 uses slot
        // 1*4+2 = 6.
        const size_t slot = static_cast<size_t>(m_starOrdinal[j]) * (m_text.size() + 1) + i;
        if (m_memo[slot] >= 0)
            return m_memo[slot] != 0;
        bool result = false;
        for (size_t s = i; s < m_text.size() && !result; ++s)
            result = from(s, j + 1);
        m_memo[slot] = result ? 1 : 0;
        return result;
    }

    // Both are references, so a Matcher must not outlive its strings; match uses it only as a
    // temporary.
    const std::string& m_text;
    const std::string& m_pattern;
    std::vector<int> m_starOrdinal;
    std::vector<signed char> m_memo;
};

} // namespace

// Each of the file functions below is one call to the disk (DiskWatch).

bool Utils::fileExists(const std::string& path)
{
    // access follows links, so a dangling link reports false.
    return DiskWatch::call([&path] { return access(path.c_str(), F_OK) == 0; });
}

bool Utils::pathExists(const std::string& path)
{
    // True only for a directory, not for a regular file.
    return DiskWatch::call([&path] { return isDirectory(path); });
}

bool Utils::deleteFile(const std::string& path)
{
    // unlink does not remove directories; use removePath for those.
    return DiskWatch::call([&path] { return unlink(path.c_str()) == 0; });
}

bool Utils::moveFile(const std::string& source, const std::string& target)
{
    // rename replaces an existing target and cannot move across file systems.
    return DiskWatch::call([&] { return rename(source.c_str(), target.c_str()) == 0; });
}

// Creates every prefix ending before a '/', then the whole path: "/a/b/c" tries "/a", "/a/b" and
// "/a/b/c". Prefixes made only of slashes are skipped. mkdir failing on an existing directory is
// accepted, so running it again succeeds.
bool Utils::makePath(const std::string& path)
{
    if (path.empty())
        return false;
    const DiskWatch::Call making;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.find_first_not_of('/') == std::string::npos)
            continue;
        if (mkdir(part.c_str(), 0777) != 0 && !isDirectory(part))
            return false;
    }
    return isDirectory(path);
}

bool Utils::removePath(const std::string& path)
{
    // Refuse the root and paths ending in "." or "..": removing those would
    // take far more than the caller named.
    std::string trimmed = path;
    // "/tmp/x//" becomes "/tmp/x"; "/" is kept as it is so that the check below refuses it.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (!trimmed.empty() && trimmed.find_first_not_of('/') == std::string::npos)
        return false;
    const std::string last = getFilenameFromFilepath(trimmed);
    if (last == "." || last == "..")
        return false;

    // Without its trailing slashes, so that a link named as "link/" is
    // removed itself and the directory it points to is left alone.
    const DiskWatch::Call removing;
    removeAt(AT_FDCWD, trimmed.c_str());
    struct stat st{};
    // Success means the name is gone: lstat fails because it no longer exists, or because a parent
    // is no longer a directory. A path that never existed also gives true.
    return lstat(trimmed.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool Utils::isSymlink(const std::string& path)
{
    struct stat st{};
    // lstat reports the link itself, not its target.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Utils::readSymlink(const std::string& path)
{
    char buffer[1024];
    // readlink adds no terminator, so the string is built from the returned length. The target is
    // returned as stored, possibly relative to the link's directory.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    if (n < 0)
        return path;
    return std::string(buffer, static_cast<size_t>(n));
}

std::string Utils::realPath(const std::string& path)
{
    // Given nullptr, realpath allocates the result with malloc, so it is freed after the copy. A
    // path that cannot be resolved, such as a missing one, comes back unchanged.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string result(resolved);
    free(resolved);
    return result;
}

std::string Utils::combinePath(const std::string& first, const std::string& second)
{
    if (second.empty())
        return first;
    std::string result = first;
    if (!result.empty() && result.back() != '/')
        result += '/';
    // Exactly one slash sits between the parts: ("a", "b") and ("a/", "/b") both give "a/b", while
    // ("", "/b") gives "b".
    if (second[0] == '/')
        result.append(second, 1, std::string::npos);
    else
        result += second;
    return result;
}

bool Utils::match(const std::string& text, const std::string& pattern)
{
    return Matcher(text, pattern).from(0, 0);
}

std::list<std::string> Utils::listFiles(const std::string& dir, const std::string& pattern)
{
    std::list<std::string> out;
    // An unreadable directory returns the same empty list as an empty one; the InDir variants
    // report the difference.
    listEntries(dir, out, pattern, false);
    return out;
}

bool Utils::listFilesInDir(const std::string& dir, std::list<std::string>& out, const std::string& pattern)
{
    return listEntries(dir, out, pattern, false);
}

std::list<std::string> Utils::listDirectories(const std::string& dir, const std::string& pattern)
{
    std::list<std::string> out;
    listEntries(dir, out, pattern, true);
    return out;
}

bool Utils::listDirectoriesInDir(const std::string& dir, std::list<std::string>& out, const std::string& pattern)
{
    return listEntries(dir, out, pattern, true);
}

long Utils::fileSize(const std::string& path)
{
    const DiskWatch::Call reading;
    FILE* f = fopen(path.c_str(), "rb");
    // A missing or unreadable file gives 0, the same as an empty file.
    if (f == nullptr)
        return 0;
    long size = 0;
    if (fseek(f, 0, SEEK_END) == 0) {
        size = ftell(f);
        if (size < 0)
            size = 0;
    }
    fclose(f);
    return size;
}

std::vector<uint8_t> Utils::readFile(const std::string& path)
{
    const DiskWatch::Call reading;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // The extra parentheses keep this from parsing as a function declaration. An open failure
    // gives the same empty vector as an empty file.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Utils::writeFile(const std::string& path, const std::string& text)
{
    return writeAll(path, text.data(), text.size(), true);
}

bool Utils::writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    return writeAll(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), false);
}

std::string Utils::getFileExtension(const std::string& path)
{
    const size_t pos = path.rfind('.');
    // The extension keeps its dot: "a.tar.gz" gives ".gz", and "file" gives "".
    return pos == std::string::npos ? std::string() : path.substr(pos);
}

std::string Utils::changeFileExt(const std::string& path, const std::string& extension)
{
    const size_t pos = path.rfind('.');
    // The old dot is dropped, so extension should bring its own: ("a.txt", ".log") gives "a.log".
    return (pos == std::string::npos ? path : path.substr(0, pos)) + extension;
}

std::string Utils::getFilenameFromFilepath(const std::string& path)
{
    // Accepts both '/' and '\\': "dir/" gives "" and "a\\b" gives "b".
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path)
{
    const size_t pos = path.find_last_of("/\\");
    // With no separator the input comes back unchanged, and "/file" gives "".
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string Utils::getAppPath()
{
    // AT_EXECFN is the name passed to execve, which may be relative.
    const char* exec = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (exec == nullptr || *exec == '\0')
        return std::string();
    const std::string file = exec;
    const size_t pos = file.rfind('/');
    std::string dir;
    // "prog" gives ".", "/prog" gives "/" and "./bin/prog" gives "./bin"; realpath then resolves a
    // relative directory against the current working directory.
    if (pos == std::string::npos)
        dir = ".";
    else if (pos == 0)
        dir = "/";
    else
        dir = file.substr(0, pos);
    char* resolved = realpath(dir.c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string result(resolved);
    free(resolved);
    return result;
}

std::string Utils::getCurrPath()
{
    char buffer[1024];
    // Gives empty when getcwd fails, which includes a path that does not fit the 1024 bytes.
    if (getcwd(buffer, sizeof(buffer)) == nullptr)
        return std::string();
    return std::string(buffer);
}

std::string Utils::getHomePath()
{
    const char* home = getenv("HOME");
    // An unset HOME gives ".".
    return home ? std::string(home) : std::string(".");
}

std::string Utils::changeToAppPath()
{
    const std::string path = getAppPath();
    if (path.empty())
        return std::string();
    return changeToPath(path);
}

std::string Utils::changeToPath(const std::string& path)
{
    if (chdir(path.c_str()) != 0)
        return std::string();
    // Returns the path as given, not resolved, or empty on failure.
    return path;
}

std::string Utils::execute(const char* command)
{
    if (command == nullptr)
        return std::string();
    // popen runs the command through /bin/sh. Only standard output is read, up to its end, and the
    // exit status from pclose is dropped.
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr)
        return std::string();
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string Utils::getProcessId()
{
    return std::to_string(getpid());
}

std::vector<uint8_t> Utils::decToBCD(int value)
{
    std::vector<uint8_t> digits;
    if (value < 0)
        return digits;
    // One digit per byte, most significant first: 305 gives {3, 0, 5}. The do-while makes 0 give
    // {0}, and a negative value gives an empty vector.
    do {
        digits.insert(digits.begin(), static_cast<uint8_t>(value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

// Two lower-case digits and a blank, whatever the stream's flags.
static void putHexByte(std::ostream& out, uint8_t byte)
{
    static const char digits[] = "0123456789abcdef";
    const char text[3] = {digits[byte >> 4], digits[byte & 0xF], ' '};
    // Written raw, so the stream's width, fill and base flags have no effect: 0xAB prints as "ab
    // ".
    out.write(text, 3);
}

std::ostream& Utils::printVector(const std::vector<uint8_t>& bytes, std::ostream& out)
{
    out << "Size : " << std::dec << bytes.size() << '\n';
    for (size_t i = 0; i < bytes.size(); ++i) {
        putHexByte(out, bytes[i]);
        // Breaks after every 16 bytes except the last, so 32 bytes give two lines and then the
        // single closing newline.
        if ((i + 1) % 16 == 0 && i + 1 < bytes.size())
            out << '\n';
    }
    out << '\n' << std::dec;
    return out;
}

void Utils::dump(const std::vector<uint8_t>& bytes, std::ostream& out, unsigned long bytesPerLine,
                 bool showCharacters)
{
    if (bytes.empty())
        return;
    if (bytesPerLine == 0)
        bytesPerLine = 1;
    for (size_t start = 0; start < bytes.size(); start += bytesPerLine) {
        const size_t end = std::min(bytes.size(), start + bytesPerLine);
        for (size_t i = start; i < end; ++i)
            putHexByte(out, bytes[i]);
        if (showCharacters) {
            // Pads a short last line by three spaces per missing byte so that the '|' column lines
            // up: 20 bytes at 16 per line pad the second line with 36 spaces.
            for (size_t i = end; i < start + bytesPerLine; ++i)
                out << "   ";
            out << " | ";
            for (size_t i = start; i < end; ++i)
                out << ((bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? static_cast<char>(bytes[i]) : '.');
        }
        out << '\n';
    }
}
