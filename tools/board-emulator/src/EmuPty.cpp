/*
 * Opens a pseudo-terminal pair, sets the slave to raw mode, keeps a slave descriptor open, and can
 * expose the slave path through a symlink. fail records the errno text and closes both
 * descriptors. close can be called repeatedly because it resets both to -1.
 */
#include "EmuPty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace BoardEmu {

EmuPty::~EmuPty()
{
    close();
}

bool EmuPty::fail(const char* what)
{
    // The message is built before close() so that a later ::close cannot overwrite the errno being
    // reported.
    error_ = std::string(what) + ": " + std::strerror(errno);
    close();
    return false;
}

bool EmuPty::open()
{
    // Opening again first closes any previous pair.
    close();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return fail("posix_openpt");
    if (::grantpt(master_) != 0)
        return fail("grantpt");
    if (::unlockpt(master_) != 0)
        return fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0)
        return fail("ptsname_r");
    slaveName_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        return fail("open slave");
    struct termios tio;
    if (::tcgetattr(slave_, &tio) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&tio);
    // With VMIN 1 and VTIME 0, a read on the slave waits until at least one byte arrives.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0)
        return fail("tcsetattr");
    // Only the master is made non-blocking; the slave keeps blocking reads.
    const int fl = ::fcntl(master_, F_GETFL);
    if (fl < 0 || ::fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0)
        return fail("fcntl");
    return true;
}

void EmuPty::close()
{
    if (slave_ >= 0)
        ::close(slave_);
    if (master_ >= 0)
        ::close(master_);
    slave_ = -1;
    master_ = -1;
}

bool EmuPty::publish(const std::string& link)
{
    if (slaveName_.empty()) {
        error_ = "publish: no pty";
        return false;
    }
    struct stat st;
    // lstat rather than stat lets a dangling symlink be seen and replaced, while a regular file or
    // directory is refused.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            error_ = "publish " + link + ": exists and is not a symlink";
            return false;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(slaveName_.c_str(), link.c_str()) != 0) {
        error_ = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void EmuPty::unpublish(const std::string& link)
{
    struct stat st;
    // Only a symlink is removed, and failures are ignored.
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(link.c_str());
}

}  // namespace BoardEmu
