#pragma once
// Change notification on a folder (ReadDirectoryChangesW): a watch on inotify, waited on by the
// runtime's own reactor, so that a program waits for a file to appear without a thread of its own
// and without looking again on a timer.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <comune/errore.hpp>

namespace piattaforma::cambi_cartella {

class Osservatore {
public:
    // `al_cambio` runs on `ex` after each batch of changes that touched one of `nomi` (any entry
    // when empty): an entry written and closed, renamed in or out, removed, or given new rights.
    // It runs once more when the folder itself is removed or moved away, and from then on `attivo`
    // is false and nothing more is reported. A folder that cannot be watched is an error.
    static comune::Risultato<std::unique_ptr<Osservatore>> avvia(const boost::asio::any_io_executor& ex,
                                                                 const std::filesystem::path& cartella,
                                                                 std::vector<std::string> nomi, std::function<void()> al_cambio);
    // Once it returns, `al_cambio` is not running and never runs again (it must not end its own watch).
    ~Osservatore();
    Osservatore(const Osservatore&) = delete;
    Osservatore& operator=(const Osservatore&) = delete;

    bool attivo() const;

    struct Stato;

private:
    explicit Osservatore(std::shared_ptr<Stato> s);
    std::shared_ptr<Stato> s_;
};

}  // namespace piattaforma::cambi_cartella
