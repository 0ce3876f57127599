#pragma once
// Test support: a loopback TCP port that nobody holds, for a program under test to bind later.
// It is taken below the kernel's ephemeral range, so that no other socket on the machine gets it
// in the meantime as the local end of a connection; a random start keeps parallel tests apart.
#include <algorithm>
#include <fstream>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

inline unsigned short porta_libera() {
    namespace asio = boost::asio;
    int inizio_effimere = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> inizio_effimere;
    const int primo = 10000;
    std::uniform_int_distribution<int> scelta(primo, std::max(primo + 1000, inizio_effimere) - 1);
    std::random_device caso;
    asio::io_context io;
    for (int tentativo = 0; tentativo < 1000; ++tentativo) {
        const auto porta = static_cast<unsigned short>(scelta(caso));
        asio::ip::tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(asio::ip::tcp::v4(), ec);
        if (!ec) a.bind({asio::ip::make_address_v4("127.0.0.1"), porta}, ec);
        if (!ec) return porta;
    }
    // Nothing free down there: the kernel's choice, as a last resort.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}
