#pragma once

#include <string>
#include <vector>

// A program run as a child process to its end: what it wrote to its standard
// output and how it ended (a wait status), for benchmarks that measure a run
// in a process of its own.
struct ChildProgramRun
{
    bool started = false;
    int status = 0;
    std::string output;
};

// Runs `words` (the program's path first) and waits for it.
ChildProgramRun runChildProgram(std::vector<std::string> words);
