#include "support/LogTap.h"

#include <chrono>
#include <string>

#include "Log.h"
#include <unistd.h>

LogTap::LogTap()
{
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) {
        return;
    }
    fflush(stderr);
    savedFd = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    readFd = fds[0];
    reader = std::thread([this] { readLoop(); });
}

LogTap::~LogTap()
{
    if (savedFd < 0) {
        return;
    }
    fflush(stderr);
    // Replacing the pipe's last write end lets the reader see its end; the
    // reader echoes to savedFd until then.
    dup2(savedFd, STDERR_FILENO);
    reader.join();
    close(savedFd);
    close(readFd);
}

void LogTap::readLoop()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(readFd, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        if (write(savedFd, chunk, static_cast<size_t>(n)) < 0) {
            // The echo is a courtesy; the capture is what counts.
        }
        std::lock_guard<std::mutex> lock(mutex);
        buffer.append(chunk, static_cast<size_t>(n));
        grown.notify_all();
    }
}

size_t LogTap::occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

std::string LogTap::text() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return buffer;
}

bool LogTap::waitFor(const std::string& needle, int timeoutMs) const
{
    return waitForCount(needle, 1, timeoutMs);
}

bool LogTap::waitForCount(const std::string& needle, size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return grown.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return occurrences(buffer, needle) >= n; });
}

size_t LogTap::count(const std::string& needle) const
{
    sync();
    std::lock_guard<std::mutex> lock(mutex);
    return occurrences(buffer, needle);
}

bool LogTap::sync() const
{
    unsigned n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        n = ++syncs;
    }
    // Lines written before this one reach the pipe before it.
    const std::string marker = "log-tap-sync-" + std::to_string(n) + ".";
    Log::print(Log::Error, marker);
    return waitFor(marker);
}

void LogTap::clear()
{
    // A line logged before the call may still be in the pipe: forgotten now,
    // it would not show up later in what the caller counts afresh.
    sync();
    std::lock_guard<std::mutex> lock(mutex);
    buffer.clear();
}
