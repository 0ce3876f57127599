#pragma once
// Threads as the system sees them: their names (SetThreadDescription) and a lock attempt that
// also refuses the thread already holding the lock.
#include <mutex>
#include <string_view>
#include <thread>

namespace piattaforma::filo {

// The system keeps 15 bytes of a name here: longer names are cut, never inside a UTF-8 character.
void dai_nome(std::thread& t, std::string_view nome);
void dai_nome_a_questo(std::string_view nome);

// Takes the lock when it is free; false when anyone holds it, the calling thread included (a
// fatal error raised while the lock is held must not wait on itself).
bool prova_a_bloccare(std::mutex& m);

}  // namespace piattaforma::filo
