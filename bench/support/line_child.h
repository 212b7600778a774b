#pragma once
// The comparison side of a benchmark as a child program that talks in lines: started with its arguments, its
// standard input and output on pipes (standard error stays the benchmark's), asked one line at a time. Also the
// benchmark programs' start when they compare two sides: the benchmarks alternate in one run.

#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelvo::bench {

class LineChild {
public:
    // Starts `program` with `args` (argv[0] is the program's name).
    LineChild(const std::string& program, const std::vector<std::string>& args);
    // Closes the child's input (a line child ends at the end of its input) and waits for it: two seconds, then it
    // is ended with SIGTERM.
    ~LineChild();
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    // The next line the child writes, without its line end; empty when it ended.
    std::string read_line();
    // Writes `line` and a line end, then reads the child's answer line.
    std::string ask(const std::string& line);

private:
    pid_t m_pid { -1 };
    FILE* m_in { nullptr };
    FILE* m_out { nullptr };
};

// benchmark::Initialize with the benchmarks repeated in a random interleaving and only their aggregates reported,
// unless the command line says otherwise. False when the command line holds arguments it does not know.
bool initialize_interleaved(int argc, char** argv);

} // namespace zelvo::bench
