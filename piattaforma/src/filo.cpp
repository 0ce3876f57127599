/*
 * Wraps pthread calls: names a thread or the caller, cutting names to 15 bytes, and tries a
 * std::mutex without blocking.
 */
#include <piattaforma/filo.hpp>

#include <pthread.h>

#include <string>

namespace piattaforma::filo {

namespace {

std::string corto(std::string_view nome) {
    std::size_t n = nome.size() < 15 ? nome.size() : 15;
    while (n > 0 && n < nome.size() && (static_cast<unsigned char>(nome[n]) & 0xC0) == 0x80) --n;
    return std::string(nome.substr(0, n));
}

}  // namespace

void dai_nome(std::thread& t, std::string_view nome) { ::pthread_setname_np(t.native_handle(), corto(nome).c_str()); }

void dai_nome_a_questo(std::string_view nome) { ::pthread_setname_np(::pthread_self(), corto(nome).c_str()); }

bool prova_a_bloccare(std::mutex& m) { return ::pthread_mutex_trylock(m.native_handle()) == 0; }

}  // namespace piattaforma::filo
