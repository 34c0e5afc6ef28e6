#pragma once
// The one stand-in child program of the tests (tests/support/programs/stand_in_child.cpp): its
// path, and the small wrappers that give it the name a program under test looks for.

#include <filesystem>
#include <string>
#include <vector>

namespace norvu_test {

// The stand-in child's executable.
std::filesystem::path stand_in_child();

// The argument vector that runs the stand-in child with these steps; arguments added after it
// come after "--", as the arguments the child was given.
std::vector<std::string> child_argv(const std::vector<std::string>& steps);

// Writes an executable file (mode 0700, its folders made first) that runs the stand-in child with
// these steps, handing it the arguments the file was started with. For a program under test that
// needs a program by a name or a place of its own (a "java" in a resources folder, an "xdg-mime"
// on the PATH); the steps are passed as they stand, never read by a shell.
void write_child_wrapper(const std::filesystem::path& file, const std::vector<std::string>& steps);

}  // namespace norvu_test
