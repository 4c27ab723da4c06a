// qd4tool's command line as a whole.
#pragma once

#include <string>
#include <vector>

namespace qd4::tool {

using Args = std::vector<std::string>;

// Parses args (the arguments after the program's name) and runs the chosen
// command. Returns the exit status: 0 success, also after --help (help on
// standard output) and --version; 1 failure; 2 a usage error, with the
// complaint and a short usage text on standard error. File errors and
// exhausted memory that leave a command are reported like the dialog's
// messages, on standard error, and give 1.
int RunCommandLine(const Args& args);

} // namespace qd4::tool
