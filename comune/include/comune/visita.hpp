#pragma once
// One visitor made of several lambdas, for std::visit over the variants of states and outcomes.

namespace comune {

template <class... F>
struct Visita : F... {
    using F::operator()...;
};
template <class... F>
Visita(F...) -> Visita<F...>;

}  // namespace comune
