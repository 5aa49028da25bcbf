#pragma once

#include <string>

// Machine information, each read once and kept for the life of the process;
// a source that could not be read throws FileError, and is read again at the
// next ask.
// Linux sources: /proc/cpuinfo for the processor, DMI's product name for the
// hardware model (which names no device of the support table, so a machine
// here gets the default model support).
namespace ProcessInfo {
// The value of the named setting ("machdep.cpu.brand_string", "machdep.cpu.core_count",
// "machdep.cpu.thread_count", "machdep.cpu.vendor", "machdep.cpu.family", "hw.model");
// the empty text for any other name or a source that is not there.
std::string stringFromSysctl(const std::string &name);
const std::string &processor();
const std::string &cores();
const std::string &threads();
const std::string &vendor();
const std::string &family();
const std::string &hwModel();
}
