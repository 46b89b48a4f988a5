// Runs NRPortConfig (or another program), or a piece of the tool in a forked child, as a process
// with the standard descriptors a test chooses: standard input a pipe that
// stays silent, /dev/null, or bytes written after a delay and then closed;
// standard output a pipe (every byte collected) or a file. Every run is
// bounded in time; a child still running then is killed with its group.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tooltest {

struct RunOptions {
    enum class Input { SilentPipe, DevNull, Bytes };
    enum class Output { Pipe, File, AppendFile };
    Input input = Input::SilentPipe;
    std::string bytes;  // Input::Bytes: written delayMs after the start, then the pipe is closed
    int delayMs = 0;
    Output output = Output::Pipe;
    std::string outputFile;  // Output::File (emptied first) and Output::AppendFile (kept)
    std::string errorFile;   // standard error appended here; empty: /dev/null
    std::vector<std::string> env;  // NAME=value for the child
    int timeoutMs = 20000;
};

struct RunResult {
    int status = -1;   // exit status; -1 when it had to be killed
    std::string out;   // standard output (Output::Pipe), else the file's content
    double seconds = 0;
};

// body runs in a forked child; its result is the exit status.
RunResult RunBody(const RunOptions& options, const std::function<int()>& body);
RunResult RunTool(const RunOptions& options, const std::vector<std::string>& args);
// Any program, by its path.
RunResult RunProgram(const RunOptions& options, const std::string& path, const std::vector<std::string>& args);

// The built tool.
std::string ToolPath();

// Run-log text with each line's time replaced by "T".
std::string Untimed(const std::string& log);

} // namespace tooltest
