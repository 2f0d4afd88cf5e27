#pragma once

#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

// File, path and process helpers over the operating system's calls. Paths
// are used as given: relative ones start at the working directory, and
// nothing expands '~', variables or wildcards. Failures show as false, 0,
// empty results or the unchanged path; nothing throws.
class Utils
{
public:
    Utils() = delete;

    static bool fileExists(const std::string& path);
    static bool pathExists(const std::string& path);
    static bool deleteFile(const std::string& path);
    static bool moveFile(const std::string& source, const std::string& target);
    static bool makePath(const std::string& path);
    static bool removePath(const std::string& path);
    static bool isSymlink(const std::string& path);
    static std::string readSymlink(const std::string& path);
    static std::string realPath(const std::string& path);

    static std::string combinePath(const std::string& first, const std::string& second);

    // Whole-text wildcard match: '*' any run, '?' any one character.
    static bool match(const std::string& text, const std::string& pattern);

    // Full paths of the entries whose names do not begin with '.' and match
    // the pattern (empty: all), in directory order.
    static std::list<std::string> listFiles(const std::string& dir, const std::string& pattern = std::string());
    static bool listFilesInDir(const std::string& dir, std::list<std::string>& out,
                               const std::string& pattern = std::string());
    static std::list<std::string> listDirectories(const std::string& dir,
                                                  const std::string& pattern = std::string());
    static bool listDirectoriesInDir(const std::string& dir, std::list<std::string>& out,
                                     const std::string& pattern = std::string());

    static long fileSize(const std::string& path);
    static std::vector<uint8_t> readFile(const std::string& path);
    // Both report false unless every byte was written and the file closed.
    static bool writeFile(const std::string& path, const std::string& text); // adds a line feed
    static bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

    static std::string getFileExtension(const std::string& path);
    static std::string changeFileExt(const std::string& path, const std::string& extension);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string getPathFromFilepath(const std::string& path);

    static std::string getAppPath();
    static std::string getCurrPath();
    static std::string getHomePath();
    // Both change the working directory of the whole process.
    static std::string changeToAppPath();
    static std::string changeToPath(const std::string& path);

    // Runs the command through the shell and returns its standard output.
    // The command is shell text: never build it from outside input.
    static std::string execute(const char* command);

    static std::string getProcessId();

    static std::vector<uint8_t> decToBCD(int value);
    static std::ostream& printVector(const std::vector<uint8_t>& bytes, std::ostream& out);
    static void dump(const std::vector<uint8_t>& bytes, std::ostream& out, unsigned long bytesPerLine = 16,
                     bool showCharacters = true);
};
