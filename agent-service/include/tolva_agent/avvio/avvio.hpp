#pragma once
// avvio/: tolva-agent as a process, from main to the loop: command line, one-shot commands,
// logging start-up, the runtime, and the console and service-manager runs that await the loop.

// The process entry of tolva-agent: command line, one-shot commands, the start-up steps that must
// come before the loop, then the loop in the foreground or under the service manager.
namespace tolva_agent::main {

// The process's exit code.
int principale(int argc, char** argv);

}  // namespace tolva_agent::main
