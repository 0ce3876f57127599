#pragma once
// The process entry of tolva-agent: command line, one-shot commands, the start-up steps that must
// come before the loop, then the loop in the foreground or under the service manager.
namespace tolva_agent::main {

// The process's exit code.
int principale(int argc, char** argv);

}  // namespace tolva_agent::main
