#pragma once

namespace Common {

// Product constants. Every text lives for the whole run.
class Info {
public:
    static const char* getProjectName();
    static const char* getProjectDescription();
    static const char* getDefaultConfigFile();
    static const char* getDefaultDevice();
    static const char* getProjectVersion();
    // "Mmm dd yyyy" (day blank-padded) and "hh:mm:ss" of the build.
    static const char* getProgramBuildDate();
    static const char* getProgramBuildTime();
};

} // namespace Common
