/*
 * Fixed product names, default paths and the version, all as static text.
 */
#include "common/Info.h"

namespace Common {

const char* Info::getProjectName() { return "coffrex"; }
const char* Info::getProjectDescription() { return "Coffrex"; }
const char* Info::getDefaultConfigFile() { return "./coffrex.json"; }
const char* Info::getDefaultDevice() { return "/dev/coin"; }
const char* Info::getProjectVersion() { return "1.1.1"; }
// __DATE__ and __TIME__ are fixed when this file is built, not when the program runs.
const char* Info::getProgramBuildDate() { return __DATE__; }
const char* Info::getProgramBuildTime() { return __TIME__; }

} // namespace Common
