#pragma once

// Captures what the log echoes on standard error while it lives, so that a
// test can wait for a line and count lines. What it captures is passed on to
// the real standard error as well.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class LogTap {
public:
    LogTap();
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    std::string text() const;
    // Waits until the captured text holds needle; false on time-out.
    bool waitFor(const std::string& needle, int timeoutMs = 5000) const;
    // Waits until needle shows up at least n times.
    bool waitForCount(const std::string& needle, size_t n, int timeoutMs = 5000) const;
    // How often needle shows up in what was logged before the call (lines
    // still in transit are waited for).
    size_t count(const std::string& needle) const;
    // Returns once everything logged before the call has been captured.
    bool sync() const;
    // Forgets what was logged before the call (lines still in transit are
    // waited for).
    void clear();

private:
    void readLoop();
    static size_t occurrences(const std::string& text, const std::string& needle);

    int savedFd = -1;
    int readFd = -1;
    std::thread reader;
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::string buffer;
    mutable unsigned syncs = 0;   // under mutex
};
