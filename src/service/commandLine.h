// Building a Windows command line for the elevated copy of the service.
#pragma once

#include <string>
#include <vector>

namespace qp::service {

// Encloses the argument in double quotes so that the standard Windows
// command-line parser (CommandLineToArgvW, the C runtime) gives it back
// unchanged: quotes become \" and backslashes before a quote or before the
// closing quote are doubled.
std::string quote_windows_argument(const std::string& arg);

// Each argument quoted as above, joined by single blanks.
std::string join_windows_arguments(const std::vector<std::string>& args);

}  // namespace qp::service
