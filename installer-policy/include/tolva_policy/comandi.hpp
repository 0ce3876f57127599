#pragma once
// tolva-policy's command line: one command a run, exit codes 0 done, 1 run-time error, 2 refused.
#include <iosfwd>
#include <string>
#include <vector>

namespace tolva_policy {

extern const char* const TESTO_USO;

// Runs the command named by `argomenti` (the words after the program's name), printing on
// `out` and `err`; returns the exit code.
int main(const std::vector<std::string>& argomenti, std::ostream& out, std::ostream& err);

}  // namespace tolva_policy
