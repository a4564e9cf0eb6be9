#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// CPU seconds (user + system) a process has used so far, from /proc/<pid>/stat.
inline double cpuSecondsOfProcess(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // Fields after the command name (in parentheses): utime is the 14th and
    // stime the 15th field of the whole line.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}
