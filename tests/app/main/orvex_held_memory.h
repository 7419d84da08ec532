#pragma once

// What a running orvex holds in memory, for the tests of a client that does not read.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace orvextest {

// Resident memory of a process in bytes (0 when unreadable).
inline std::size_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024u;
    }
    return 0;
}

// Freed memory is given back to the allocator at once, so resident memory shows what is held
// (the address sanitizer otherwise keeps freed blocks aside for a while).
inline std::vector<std::pair<std::string, std::string>> heldMemoryEnv() {
    const char* own = std::getenv("ASAN_OPTIONS");
    std::string options = own ? own : "";
    if (!options.empty()) options += ":";
    options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    return {{"ASAN_OPTIONS", options}};
}

}  // namespace orvextest
