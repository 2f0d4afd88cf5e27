/*
 * Turns text lines into board actions and reads those lines from a named pipe. parse splits a line
 * into blank-separated words, matches the first word against a fixed verb table and converts each
 * remaining word into one byte. execute maps the resulting command kind onto a single
 * BoardCommandSet call and formats one reply line. ControlFifo feeds execute: start creates or
 * checks the FIFO and launches readLoop on its own thread, which splits the byte stream at line
 * feeds and hands each non-empty reply to the callback. stop sets the shared atomic flag, which
 * the loop checks at least once per poll interval, then joins the thread and closes the
 * descriptor.
 */
#include "BoardControl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace BoardEmu {

namespace {

// Poll timeout of the reader thread; it bounds how long stop waits for readLoop to notice
// stopFlag_.
constexpr int PollMs = 100;

// Splits at space, tab and carriage return only, and runs of separators yield no empty words, so "
// coin\t1 " gives {"coin", "1"}. A trailing CR from a CRLF sender is dropped the same way.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) {
                out.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        out.push_back(word);
    }
    return out;
}

// Returns the digit's value in the chosen base, or -1 for anything else; the letters a to f count
// only when hex is true.
int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A byte written in decimal or with a 0x prefix in hexadecimal.
std::optional<uint8_t> byteOf(const std::string& text)
{
    // A bare "0x" has size 2 and is not taken as hex; it then fails as decimal, because 'x' is not
    // a decimal digit.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t first = hex ? 2 : 0;
    // Allowing at most three digits after the prefix keeps the loop far from overflow, and an
    // empty digit string is refused here. "0x1ff" passes this check but reaches 511 and is refused
    // below.
    if (text.size() == first || text.size() - first > 3) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (size_t i = first; i < text.size(); ++i) {
        const int d = digitValue(text[i], hex);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + unsigned(d);
    }
    // Three decimal digits reach 999, so "256" passes the length check and is refused here.
    if (value > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

// One row per command word: the word, the kind it yields, the exact number of byte arguments, and
// the usage text shown when the count is wrong.
struct Verb {
    const char* name;
    ControlCommand::Kind kind;
    size_t arguments;
    const char* usage;
};

// parse searches this table in order. Each argument count must be at most 3, the size of
// ControlCommand::args. The unknown-command message lists the words by hand and has to be kept in
// step with this table.
const Verb Verbs[] = {
    {"coin", ControlCommand::Kind::Coin, 3, "coin CHANNEL TYPE POSITION"},
    {"tamper", ControlCommand::Kind::Tamper, 2, "tamper TYPE POSITION"},
    {"sdcard", ControlCommand::Kind::SdCard, 1, "sdcard STATE"},
    {"status", ControlCommand::Kind::Status, 3, "status TYPE POSITION STATUS"},
    {"powercut", ControlCommand::Kind::PowerCut, 1, "powercut SECONDS"},
    {"silent", ControlCommand::Kind::Silent, 1, "silent SECONDS"},
    {"replace", ControlCommand::Kind::Replace, 1, "replace SECONDS"},
    {"refuse", ControlCommand::Kind::Refuse, 3, "refuse CATEGORY COMMAND CODE"},
    {"heal", ControlCommand::Kind::Heal, 0, "heal"},
    {"inputfail", ControlCommand::Kind::InputFail, 1, "inputfail CODE"},
    {"drum", ControlCommand::Kind::Drum, 1, "drum POSITION"},
    {"replay", ControlCommand::Kind::Replay, 0, "replay"},
    {"restarton", ControlCommand::Kind::RestartOn, 2, "restarton CATEGORY COMMAND"},
    {"actiontime", ControlCommand::Kind::ActionTime, 2, "actiontime TYPE TENTHS"},
    {"cutstop", ControlCommand::Kind::CutStop, 1, "cutstop ON"},
    {"append", ControlCommand::Kind::Append, 2, "append TYPE ARGUMENT"},
    {"open", ControlCommand::Kind::Open, 0, "open"},
    {"stop", ControlCommand::Kind::Stop, 0, "stop"},
};

}  // namespace

// Keeps only a reference, so the board must outlive this object.
BoardControl::BoardControl(BoardCommandSet& board) : board_(board) {}

std::optional<ControlCommand> BoardControl::parse(const std::string& line, std::string& error)
{
    // Cleared first, so that an empty result with an empty error reliably means a blank or comment
    // line.
    error.clear();
    // Checked before splitting, so an overlong line is refused whole and never partly executed.
    if (line.size() > MaxLineLength) {
        error = "line longer than " + std::to_string(MaxLineLength) + " characters";
        return std::nullopt;
    }
    const std::vector<std::string> w = words(line);
    // words never yields an empty word, so w[0][0] is in bounds. A '#' that opens the first word
    // makes the line a comment even after leading blanks.
    if (w.empty() || w[0][0] == '#') {
        return std::nullopt;
    }
    for (const Verb& verb : Verbs) {
        if (w[0] != verb.name) {
            continue;
        }
        // The word count must match exactly: "heal extra" gets the usage text, not a command.
        if (w.size() != verb.arguments + 1) {
            error = std::string("usage: ") + verb.usage;
            return std::nullopt;
        }
        ControlCommand command;
        command.kind = verb.kind;
        // Arguments fill args[0] onward in order; unused slots keep their default 0.
        for (size_t i = 0; i < verb.arguments; ++i) {
            const std::optional<uint8_t> value = byteOf(w[i + 1]);
            if (!value) {
                // The echoed word is cut to 16 characters, so a long bad word cannot blow up the
                // reply.
                error = "not a byte (0..255): " + w[i + 1].substr(0, 16);
                return std::nullopt;
            }
            command.args[i] = *value;
        }
        return command;
    }
    // The unknown word is cut to 16 characters as well.
    error = "unknown command: " + w[0].substr(0, 16) +
            " (coin, tamper, sdcard, status, powercut, silent, replace, refuse, heal, inputfail, drum, replay, restarton, actiontime, cutstop, append, open, stop)";
    return std::nullopt;
}

// A refused line yields "error: ..." and a blank or comment line yields "", which the FIFO reader
// does not pass on. Any other line makes exactly one board call, reported as "ok ..." with the
// argument values or as "error: ..." when the board declines.
std::string BoardControl::execute(const std::string& line)
{
    std::string error;
    const std::optional<ControlCommand> command = parse(line, error);
    if (!command) {
        return error.empty() ? std::string() : "error: " + error;
    }
    const uint8_t* a = command->args;
    switch (command->kind) {
    case ControlCommand::Kind::Coin:
        // insertCoin returns false when the board has no coin input pending, and the reply then
        // says so instead of ok.
        if (!board_.insertCoin(a[0], a[1], a[2])) {
            return "error: no coin input is waiting";
        }
        return "ok coin channel=" + std::to_string(a[0]) + " type=" + std::to_string(a[1]) +
               " position=" + std::to_string(a[2]);
    case ControlCommand::Kind::Tamper:
        board_.indicateTamper(a[0], a[1]);
        return "ok tamper type=" + std::to_string(a[0]) + " position=" + std::to_string(a[1]);
    case ControlCommand::Kind::SdCard:
        board_.indicateSdCard(a[0]);
        return "ok sdcard state=" + std::to_string(a[0]);
    case ControlCommand::Kind::Status:
        board_.setPeripheralStatus(a[0], a[1], a[2]);
        return "ok status type=" + std::to_string(a[0]) + " position=" + std::to_string(a[1]) +
               " status=" + std::to_string(a[2]);
    case ControlCommand::Kind::PowerCut:
        // Seconds become milliseconds; the largest byte, 255, gives 255000 ms.
        board_.powerCut(a[0] * 1000);
        return "ok powercut seconds=" + std::to_string(a[0]);
    case ControlCommand::Kind::Silent:
        board_.silence(a[0] * 1000);
        return "ok silent seconds=" + std::to_string(a[0]);
    case ControlCommand::Kind::Replace:
        board_.replace(a[0] * 1000);
        return "ok replace seconds=" + std::to_string(a[0]);
    case ControlCommand::Kind::Refuse:
        board_.forceCode(a[0], a[1], a[2]);
        return "ok refuse category=" + std::to_string(a[0]) + " command=" + std::to_string(a[1]) +
               " code=" + std::to_string(a[2]);
    case ControlCommand::Kind::Heal:
        board_.clearForced();
        return "ok heal";
    case ControlCommand::Kind::InputFail:
        // Finished with the error bit, never executed: no coin came.
        if (!board_.finishInput(a[0], 0x84, {})) {
            return "error: no coin input is waiting";
        }
        return "ok inputfail code=" + std::to_string(a[0]);
    case ControlCommand::Kind::Drum:
        board_.setDrumError(a[0]);
        return "ok drum position=" + std::to_string(a[0]);
    case ControlCommand::Kind::Replay:
        board_.replayNextRequest();
        return "ok replay";
    case ControlCommand::Kind::RestartOn:
        board_.restartOnNext(a[0], a[1]);
        return "ok restarton category=" + std::to_string(a[0]) + " command=" + std::to_string(a[1]);
    case ControlCommand::Kind::ActionTime:
        // Only types 0 to 3 are passed on, and the time is given in tenths: "actiontime 2 15" sets
        // 1500 ms.
        if (a[0] > 3) {
            return "error: action types are 0 to 3";
        }
        board_.setActionTime(a[0], a[1] * 100);
        return "ok actiontime type=" + std::to_string(a[0]) + " ms=" + std::to_string(a[1] * 100);
    case ControlCommand::Kind::CutStop:
        // Any nonzero byte turns the behaviour on.
        board_.setStopCutsActions(a[0] != 0);
        return std::string("ok cutstop ") + (a[0] != 0 ? "on" : "off");
    case ControlCommand::Kind::Append: {
        // Type 0 is refused here, although actiontime accepts it.
        if (a[0] < 1 || a[0] > 3) {
            return "error: another sender appends types 1 to 3";
        }
        // An empty result means no transaction is open; otherwise the reply carries the index the
        // board gave the appended action.
        const std::optional<uint8_t> index = board_.appendAction(a[0], a[1]);
        if (!index) {
            return "error: no transaction is open";
        }
        return "ok append type=" + std::to_string(a[0]) + " argument=" + std::to_string(a[1]) +
               " index=" + std::to_string(*index);
    }
    case ControlCommand::Kind::Open: {
        // openTransaction yields the new id, or nothing when a transaction is already open.
        const std::optional<uint64_t> id = board_.openTransaction();
        return id ? "ok open id=" + std::to_string(*id) : std::string("error: a transaction is open");
    }
    case ControlCommand::Kind::Stop: {
        const std::optional<uint64_t> id = board_.stopTransaction();
        return id ? "ok stop id=" + std::to_string(*id) : std::string("error: no transaction is open");
    }
    }
    // Reached only for a kind outside the listed cases, since every case returns.
    return "error: unknown command";
}

// The reply callback may be empty, in which case readLoop discards the replies.
ControlFifo::ControlFifo(BoardControl& control, std::function<void(const std::string&)> reply)
    : control_(control)
    , reply_(std::move(reply))
{
}

// Stopping here joins the reader before the members go away, since readLoop uses control_, reply_
// and fd_ through this.
ControlFifo::~ControlFifo()
{
    stop();
}

bool ControlFifo::start(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symlink, so a symlink at the path is seen as something other than a
    // FIFO and refused.
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a missing path (ENOENT) leads to mkfifo; any other lstat error is reported with its
        // errno.
        if (errno != ENOENT || ::mkfifo(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
            error_ = "cannot create the FIFO " + path + ": " + std::strerror(errno);
            return false;
        }
    } else if (!S_ISFIFO(st.st_mode)) {
        error_ = path + " exists and is not a FIFO";
        return false;
    }
    // Opened for writing too, so that the FIFO never reports an end when a writer leaves.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "cannot open the FIFO " + path + ": " + std::strerror(errno);
        return false;
    }
    // Checking the opened descriptor again with fstat covers a path that was replaced between
    // lstat and open.
    if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        error_ = path + " is not a FIFO";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Reset so that a start after stop runs the loop again.
    stopFlag_ = false;
    reader_ = std::thread(&ControlFifo::readLoop, this);
    return true;
}

void ControlFifo::stop()
{
    // The flag is set before the join, so the loop leaves within one poll interval. The descriptor
    // is closed only once the thread is gone, so readLoop never reads a closed descriptor.
    stopFlag_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Bytes gather in line until a line feed, and each complete line gets one execute call and at most
// one reply. A partial line still pending when stop is called is discarded.
void ControlFifo::readLoop()
{
    std::string line;
    bool overlong = false;
    char buffer[256];
    while (!stopFlag_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        // Timeouts and poll errors both just retry, so the stop flag is looked at about every
        // PollMs.
        if (::poll(&pfd, 1, PollMs) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // Because the FIFO is open non-blocking and for writing too, a read with no data gives -1
        // (EAGAIN) rather than an end of file; both cases wait again.
        if (n <= 0) {
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                // An overlong line is dropped whole, up to its line feed.
                if (line.size() > BoardControl::MaxLineLength) {
                    // line is cleared only once it already holds 201 characters and one more
                    // non-line-feed arrives. A line of exactly 201 characters followed by its line
                    // feed never sets overlong; parse refuses it instead, with the same message.
                    overlong = true;
                    line.clear();
                }
                if (!overlong) {
                    line += c;
                }
                continue;
            }
            // An overlong line is answered without calling execute, using the same text as parse's
            // own length error.
            const std::string reply =
                overlong ? "error: line longer than " + std::to_string(BoardControl::MaxLineLength) + " characters"
                         : control_.execute(line);
            // Both are reset at every line feed, so the next line starts fresh.
            line.clear();
            overlong = false;
            if (!reply.empty() && reply_) {
                reply_(reply);
            }
        }
    }
}

}  // namespace BoardEmu
