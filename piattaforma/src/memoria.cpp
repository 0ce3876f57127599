/*
 * Caps the number of malloc arenas at n through mallopt, ignoring its result.
 */
#include <piattaforma/memoria.hpp>

#include <malloc.h>

namespace piattaforma::memoria {

void limita_arene(int n) { (void)::mallopt(M_ARENA_MAX, n); }

}  // namespace piattaforma::memoria
