#pragma once
// The C runtime's heap as a long-lived service wants it (HeapSetInformation): glibc gives every
// thread that allocates a heap arena of its own, each keeping pages resident; a service that is
// idle most of its life shares a few instead.
namespace piattaforma::memoria {

// At most `n` heap arenas for the threads started from now on; call it before starting any.
void limita_arene(int n);

}  // namespace piattaforma::memoria
