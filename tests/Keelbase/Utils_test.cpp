/*
 * Exercises the Utils helpers in four groups: path-string operations checked against tables of
 * inputs, file-system calls run inside a fresh temporary directory per test, process and
 * working-directory queries, and byte formatting into string streams. The UtilsFiles fixture
 * creates the directory in SetUp and removes it through Utils::removePath in TearDown. It also
 * offers helpers to build paths under that directory, write small files and leave socket nodes
 * behind. Each file test builds every entry it inspects itself, so its expectations about hidden
 * names, links, sockets and missing paths follow from that setup alone.
 */
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Gives each file test its own directory; the helpers create entries only beneath it, so TearDown
// can remove everything with one call.
class UtilsFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing X characters in place, so the buffer must be writable and
        // the created name is read back from it.
        char templ[] = "/tmp/utils_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    // Cleanup relies on the code under test, so a removePath that fails leaves the directory
    // behind under /tmp.
    void TearDown() override { Utils::removePath(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    void touch(const std::string& name, const std::string& content = "x") const
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before touch returns; an existing file is truncated.
        std::ofstream(path(name)) << content;
    }

    // Binding a Unix socket creates a socket-type node in the file system, and closing the
    // descriptor leaves that node in place, which is all the listing and existence tests need.
    void makeSocket(const std::string& name) const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path(name);
        // sun_path is a fixed array; keeping the path shorter than it leaves room for the
        // terminating zero from the zero-initialised addr.
        ASSERT_LT(p.size(), sizeof(addr.sun_path));
        std::copy(p.begin(), p.end(), addr.sun_path);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
    }

    // Listings promise no order, so results with more than one entry are sorted before comparison.
    static std::list<std::string> sorted(std::list<std::string> l)
    {
        l.sort();
        return l;
    }

    std::string dir;
};

} // namespace

TEST(UtilsPaths, CombinePath)
{
    struct Case { const char* a; const char* b; const char* joined; };
    // The cases show the join rule: one slash is dropped from the end of a and from the start of
    // b, then a single slash joins them. So dir// plus //file gives dir///file. An empty side
    // yields the other side without its leading slash.
    const Case cases[] = {
        {"registerInFile", "carousel.json", "registerInFile/carousel.json"},
        {"dir", "file", "dir/file"}, {"dir/", "file", "dir/file"}, {"dir", "/file", "dir/file"},
        {"a/", "/b", "a/b"}, {"a", "", "a"}, {"", "/b", "b"}, {"", "b", "b"}, {"/", "x", "/x"},
        {"dir//", "//file", "dir///file"}, {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::combinePath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(UtilsPaths, Match)
{
    struct Case { const char* text; const char* pattern; bool matches; };
    // Star matches any run including an empty one, question mark exactly one character, and
    // comparison is case-sensitive over the whole text. A star reached when the text is used up
    // matches the rest, so a matches a*b, yet ax against a**b fails.
    const Case cases[] = {
        {"a.bin", "*.bin", true}, {".bin", "*.bin", true}, {"a.bin.bak", "*.bin", false},
        {"a.bin", "*.bi", false}, {"x?bin", "*.bin", false}, {"ab", "a??", false}, {"abc", "a?c", true},
        {"ac", "a?c", false}, {"a", "a*", true}, {"abc", "a*", true}, {"a", "a*b", true},
        {"prefix/key", "prefix/*", true}, {"prefix", "prefix/*", false}, {"Prefix/key", "prefix/*", false},
        {"", "", true}, {"a", "", false}, {"", "*", true}, {"", "?", false}, {"abc", "abc", true},
        {"ax", "a**b", false}, {"axb", "a*b", true}, {"axbyb", "a*b", true}, {"axby", "a*b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;

    // Many stars against a long text that does not match stay quick.
    const std::string text = std::string(1000, 'a') + "b";
    // The 1001-character text ends in b and can never meet the final c, so a matcher that retried
    // every split of every star would take far too long.
    EXPECT_FALSE(Utils::match(text, "*a*a*a*a*a*a*a*a*a*a*c"));
    // A star reached with the text used up matches the rest of the pattern.
    EXPECT_TRUE(Utils::match("aaaa", "*a*a*a*a*a*b"));
}

TEST(UtilsPaths, NameParts)
{
    EXPECT_EQ(Utils::getFileExtension("conf/settings.json"), ".json");
    // The extension starts at a dot even when that dot lies in a directory name, so dir.d/file
    // yields .d/file.
    EXPECT_EQ(Utils::getFileExtension("dir.d/file"), ".d/file");
    EXPECT_EQ(Utils::getFileExtension("file"), "");
    EXPECT_EQ(Utils::changeFileExt("fw/image.bin", ".bak"), "fw/image.bak");
    EXPECT_EQ(Utils::changeFileExt("image", ".bin"), "image.bin");
    // Both forward and back slashes count as separators when taking the name.
    EXPECT_EQ(Utils::getFilenameFromFilepath("a/b\\c.txt"), "c.txt");
    EXPECT_EQ(Utils::getFilenameFromFilepath("c.txt"), "c.txt");
    EXPECT_EQ(Utils::getPathFromFilepath("a/b/c.txt"), "a/b");
    // With no separator the whole input comes back, not an empty directory.
    EXPECT_EQ(Utils::getPathFromFilepath("c.txt"), "c.txt");
}

TEST_F(UtilsFiles, ListingsFilterByTypeNameAndPattern)
{
    // The directory holds one of each kind a filter must tell apart: a visible and a hidden .bin
    // file, a directory named like a file, a socket, and a dangling link whose name matches *.bin.
    touch("a.bin");
    touch(".hidden.bin");
    touch("b.txt");
    ASSERT_EQ(mkdir(path("c.bin").c_str(), 0755), 0);
    makeSocket("s.sock");
    ASSERT_EQ(symlink("missing-target", path("dangling.bin").c_str()), 0);

    // Only a.bin survives *.bin; the hidden file, the directory and the dangling link are all left
    // out.
    EXPECT_EQ(Utils::listFiles(dir, "*.bin"), std::list<std::string>{path("a.bin")});
    // An empty pattern matches every name, and the socket is listed as a file.
    EXPECT_EQ(sorted(Utils::listFiles(dir, "")), (std::list<std::string>{path("a.bin"), path("b.txt"), path("s.sock")}));
    EXPECT_EQ(Utils::listDirectories(dir, ""), std::list<std::string>{path("c.bin")});
    EXPECT_TRUE(Utils::listFiles(path("missing")).empty());

    // listFilesInDir appends to the caller's list rather than clearing it. On a missing directory
    // it returns false and leaves the list unchanged at two entries.
    std::list<std::string> out{"kept"};
    EXPECT_TRUE(Utils::listFilesInDir(dir, out, "*.txt"));
    EXPECT_EQ(out, (std::list<std::string>{"kept", path("b.txt")}));
    EXPECT_FALSE(Utils::listFilesInDir(path("missing"), out, ""));
    EXPECT_EQ(out.size(), 2u);
    std::list<std::string> dirs;
    // A trailing slash on the directory is not doubled in the returned paths.
    EXPECT_TRUE(Utils::listDirectoriesInDir(dir + "/", dirs, "c*"));
    EXPECT_EQ(dirs, std::list<std::string>{path("c.bin")});
}

TEST_F(UtilsFiles, ExistenceTests)
{
    touch("file");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("sub").c_str(), path("link-to-sub").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    makeSocket("sock");

    // pathExists is true only for directories, reached directly or through a link; regular files
    // and sockets give false.
    EXPECT_TRUE(Utils::pathExists(path("sub")));
    EXPECT_TRUE(Utils::pathExists(path("link-to-sub")));
    EXPECT_FALSE(Utils::pathExists(path("file")));
    EXPECT_FALSE(Utils::pathExists(path("sock")));
    EXPECT_FALSE(Utils::pathExists(path("missing")));

    // fileExists accepts any kind of entry and follows links, which is why a dangling link reads
    // as absent.
    for (const char* name : {"file", "sub", "link-to-sub", "sock"})
        EXPECT_TRUE(Utils::fileExists(path(name))) << name;
    EXPECT_FALSE(Utils::fileExists(path("missing")));
    EXPECT_FALSE(Utils::fileExists(path("dangling")));

    EXPECT_TRUE(Utils::isSymlink(path("dangling")));
    EXPECT_FALSE(Utils::isSymlink(path("file")));
    // readSymlink returns the stored target text unresolved, and hands back the input itself when
    // the path is not a link.
    EXPECT_EQ(Utils::readSymlink(path("dangling")), "nowhere");
    EXPECT_EQ(Utils::readSymlink(path("file")), path("file"));
    // link-to-sub is resolved before .. is applied, which lands in the fixture directory, so both
    // sides name the same file.
    EXPECT_EQ(Utils::realPath(path("link-to-sub/../file")), Utils::realPath(path("file")));
    // A path that cannot be resolved is returned unchanged rather than as an empty string.
    EXPECT_EQ(Utils::realPath(path("missing")), path("missing"));
}

TEST_F(UtilsFiles, MakePath)
{
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    EXPECT_TRUE(Utils::makePath(path("a/b/c")));
    EXPECT_TRUE(Utils::pathExists(path("a/b/c")));
    // Creating a tree that already exists succeeds, and doubled or trailing slashes are tolerated.
    EXPECT_TRUE(Utils::makePath(path("a/b/c")));
    EXPECT_TRUE(Utils::makePath(path("a//d/")));
    EXPECT_TRUE(Utils::pathExists(path("a/d")));

    touch("a/file");
    // A regular file in the middle of the path makes creation fail, as does an empty path.
    EXPECT_FALSE(Utils::makePath(path("a/file/x")));
    EXPECT_FALSE(Utils::makePath(""));
}

TEST_F(UtilsFiles, DeleteAndMove)
{
    touch("one", "first");
    touch("two", "second");
    // moveFile replaces an existing destination, whose content afterwards is the source's.
    EXPECT_TRUE(Utils::moveFile(path("one"), path("two")));
    EXPECT_FALSE(Utils::fileExists(path("one")));
    const std::vector<uint8_t> content = Utils::readFile(path("two"));
    EXPECT_EQ(std::string(content.begin(), content.end()), "first");
    EXPECT_FALSE(Utils::moveFile(path("missing"), path("two")));

    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    // deleteFile refuses directories, and deleting the same file twice fails the second time.
    EXPECT_FALSE(Utils::deleteFile(path("d")));
    EXPECT_TRUE(Utils::pathExists(path("d")));
    EXPECT_TRUE(Utils::deleteFile(path("two")));
    EXPECT_FALSE(Utils::deleteFile(path("two")));
}

TEST_F(UtilsFiles, MoveAcrossFileSystemsFails)
{
    struct stat here{}, shm{};
    // The test needs /dev/shm on another device than the temporary directory; if either stat fails
    // or both share st_dev, it is skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    char templ[] = "/dev/shm/utils_test_XXXXXX";
    const int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    close(fd);
    touch("local", "keep");
    // Across devices the move is expected to fail with neither file removed.
    EXPECT_FALSE(Utils::moveFile(path("local"), templ));
    EXPECT_TRUE(Utils::fileExists(path("local")));
    EXPECT_TRUE(Utils::fileExists(templ));
    // The /dev/shm file lies outside the fixture directory, so TearDown would not remove it.
    unlink(templ);
}

TEST_F(UtilsFiles, RemovePathDoesNotFollowLinks)
{
    ASSERT_TRUE(Utils::makePath(path("tree/x/y")));
    touch("tree/x/y/f");
    touch("tree/.hidden");
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    touch("outside/precious");
    // This link inside the tree points at a sibling directory whose content must survive removal
    // of the tree.
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/x/link").c_str()), 0);

    EXPECT_TRUE(Utils::removePath(path("tree")));
    EXPECT_FALSE(Utils::fileExists(path("tree")));
    EXPECT_TRUE(Utils::fileExists(path("outside/precious")));

    // Named with a trailing slash, the link is still removed itself.
    ASSERT_EQ(symlink(path("outside").c_str(), path("link").c_str()), 0);
    EXPECT_TRUE(Utils::removePath(path("link") + "/"));
    EXPECT_FALSE(Utils::isSymlink(path("link")));
    EXPECT_TRUE(Utils::fileExists(path("outside/precious")));

    // A missing path counts as already removed, and a plain file can be removed too.
    EXPECT_TRUE(Utils::removePath(path("missing")));
    EXPECT_TRUE(Utils::removePath(path("outside/precious")));
    // The root and paths ending in . or .. are refused, so the outside directory itself remains.
    EXPECT_FALSE(Utils::removePath("/"));
    EXPECT_FALSE(Utils::removePath(path("outside/..")));
    EXPECT_FALSE(Utils::removePath(path("outside/.")));
    EXPECT_TRUE(Utils::pathExists(path("outside")));
}

TEST_F(UtilsFiles, ReadWriteAndSize)
{
    // The string overload adds a newline, so the five-character hello becomes a six-byte file; the
    // byte overload writes exactly what it is given.
    EXPECT_TRUE(Utils::writeFile(path("text"), std::string("hello")));
    EXPECT_EQ(Utils::fileSize(path("text")), 6);
    const std::vector<uint8_t> text = Utils::readFile(path("text"));
    EXPECT_EQ(std::string(text.begin(), text.end()), "hello\n");

    const std::vector<uint8_t> bytes{0x00, 0xFF, 0x0A, 0x0D, 0x1A};
    EXPECT_TRUE(Utils::writeFile(path("bin"), bytes));
    EXPECT_EQ(Utils::readFile(path("bin")), bytes);
    EXPECT_EQ(Utils::fileSize(path("bin")), 5);
    // An empty vector truncates the file to zero bytes.
    EXPECT_TRUE(Utils::writeFile(path("bin"), std::vector<uint8_t>{}));
    EXPECT_EQ(Utils::fileSize(path("bin")), 0);

    // A missing file reads as size zero and empty content, so these calls cannot tell it from an
    // empty file.
    EXPECT_EQ(Utils::fileSize(path("missing")), 0);
    EXPECT_TRUE(Utils::readFile(path("missing")).empty());
    // writeFile does not create missing parent directories.
    EXPECT_FALSE(Utils::writeFile(path("no/such/dir"), std::string("x")));
}

TEST(UtilsWrite, ShortWriteIsReported)
{
    // /dev/full accepts the open but refuses every byte.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full not available";
    // Both overloads must report a failed write, not only a failed open.
    EXPECT_FALSE(Utils::writeFile("/dev/full", std::string("data")));
    EXPECT_FALSE(Utils::writeFile("/dev/full", std::vector<uint8_t>{1, 2, 3}));
}

TEST(UtilsProcess, Directories)
{
    // The process id comes back as decimal text.
    EXPECT_EQ(Utils::getProcessId(), std::to_string(getpid()));
    EXPECT_FALSE(Utils::getCurrPath().empty());

    const std::string app = Utils::getAppPath();
    ASSERT_FALSE(app.empty());
    EXPECT_EQ(app[0], '/');
    char self[4096] = {};
    // readlink writes no terminating zero; the zero-filled buffer, with one byte kept free, keeps
    // self terminated.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // getAppPath is the directory holding the running executable.
    EXPECT_EQ(Utils::getPathFromFilepath(self), app);

    const char* home = getenv("HOME");
    // HOME may be unset, so the comparison is made only when it exists.
    if (home) {
        EXPECT_EQ(Utils::getHomePath(), home);
    }
}

TEST(UtilsProcess, ChangeDirectory)
{
    // The executable's directory is found from the name it was started by,
    // which may be relative to the starting directory: read it first.
    const std::string before = Utils::getCurrPath();
    const std::string app = Utils::getAppPath();
    // changeToAppPath returns the directory it moved to.
    EXPECT_EQ(Utils::changeToAppPath(), app);
    EXPECT_EQ(Utils::getCurrPath(), app);
    EXPECT_EQ(Utils::changeToPath(before), before);
    // A failed change returns an empty string and leaves the working directory where it was.
    EXPECT_EQ(Utils::changeToPath("/nonexistent/dir"), "");
    EXPECT_EQ(Utils::getCurrPath(), before);
    // changeToPath returns the path as given, while getCurrPath reports the resolved directory, so
    // /tmp is compared through realPath in case it is a link.
    EXPECT_EQ(Utils::changeToPath("/tmp"), "/tmp");
    EXPECT_EQ(Utils::getCurrPath(), Utils::realPath("/tmp"));
    // Returning to the start directory keeps later tests that use relative paths unaffected.
    Utils::changeToPath(before);
}

TEST(UtilsProcess, Execute)
{
    // execute returns what the command printed. A command that prints nothing and exits non-zero
    // gives an empty string, as does a null command.
    EXPECT_EQ(Utils::execute("printf 'a\\nb'"), "a\nb");
    EXPECT_EQ(Utils::execute("exit 3"), "");
    EXPECT_EQ(Utils::execute(nullptr), "");
}

TEST(UtilsBytes, DecToBcd)
{
    // Each decimal digit becomes one byte, most significant first; zero gives a single zero byte
    // and a negative number gives nothing.
    EXPECT_EQ(Utils::decToBCD(1234), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Utils::decToBCD(0), std::vector<uint8_t>{0});
    EXPECT_TRUE(Utils::decToBCD(-5).empty());
}

TEST(UtilsBytes, PrintVector)
{
    // printVector writes a size line, then each byte as two lowercase hex digits and a space,
    // sixteen per row, and returns the stream for chaining.
    std::ostringstream out;
    // Values step by 15, so sixteen fill the first row and the 17th, 16 * 15 = 240, spills onto a
    // second row as f0.
    std::vector<uint8_t> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 15);
    Utils::printVector(bytes, out) << 42;
    EXPECT_EQ(out.str(),
              "Size : 17\n"
              "00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \n"
              "f0 \n42");

    std::ostringstream empty;
    // An empty vector still ends with a newline after its empty byte row.
    Utils::printVector({}, empty);
    EXPECT_EQ(empty.str(), "Size : 0\n\n");

    std::ostringstream exact;
    // Exactly sixteen bytes produce one row and no extra empty line.
    Utils::printVector(std::vector<uint8_t>(16, 1), exact);
    std::string row;
    for (int i = 0; i < 16; ++i)
        row += "01 ";
    EXPECT_EQ(exact.str(), "Size : 16\n" + row + "\n");
}

TEST(UtilsBytes, Dump)
{
    std::ostringstream out;
    // The stream starts with a fill character and flags that would alter hex output; dump must
    // ignore them while writing and restore them afterwards.
    out << std::setfill('*') << std::showbase << std::uppercase;
    // With four bytes per row and the text column on, unprintable bytes show as dots. A short last
    // row is padded with three spaces per missing byte, here nine, so the bar lines up.
    Utils::dump({'A', 'b', 0x00, 0x7F, 'z'}, out, 4, true);
    EXPECT_EQ(out.str(),
              "41 62 00 7f  | Ab..\n"
              "7a " "         " " | z\n");
    EXPECT_EQ(out.fill(), '*');
    EXPECT_TRUE(out.flags() & std::ios::showbase);
    // dec is checked because the hex output must not leave the stream in hex mode.
    EXPECT_TRUE(out.flags() & std::ios::dec);

    std::ostringstream plain;
    Utils::dump({1, 2, 3}, plain, 2, false);
    // Without the text column, each row ends right after its last byte's space.
    EXPECT_EQ(plain.str(), "01 02 \n03 \n");

    std::ostringstream none;
    Utils::dump({}, none, 4, true);
    // No bytes produce no output at all, unlike printVector's size line.
    EXPECT_EQ(none.str(), "");
}
