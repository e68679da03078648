// Helpers for the network tests: the loopback server (net_server.py), a test
// certificate authority made with openssl, and the debug log as text.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace net {

// Certificates made at test time in `dir`. The trusted CA signs the good
// server certificate (localhost, 127.0.0.1) and one for another host name;
// a second CA, never trusted, signs a certificate that is otherwise good;
// and one certificate signs itself.
struct Certs {
    std::string caCert;
    std::string goodCert, goodKey;
    std::string wrongHostCert, wrongHostKey;
    std::string untrustedCert, untrustedKey;
    std::string selfSignedCert, selfSignedKey;
};
// Empty text on success, else what failed.
std::string MakeCerts(const std::string& dir, Certs* out);

struct TlsListener {
    std::string name, cert, key;
};

// One server process on 127.0.0.1: a plain HTTP listener named "http" and the
// HTTPS listeners asked for. It serves the fixtures by name, ends when this
// object goes (or its own lifetime passes) and never outlives the test.
class Server {
public:
    Server(const std::vector<std::pair<std::string, std::string>>& fixtures,
           const std::vector<TlsListener>& tls = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Empty when the server runs, else why it does not.
    const std::string& error() const { return mError; }
    int port(const std::string& listener = "http") const;
    // "http://127.0.0.1:PORT" + path (https for the TLS listeners).
    std::string url(const std::string& path, const std::string& listener = "http") const;

private:
    pid_t mPid = -1;
    int mStdin = -1;
    std::vector<std::pair<std::string, int>> mPorts;
    std::string mError;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
int ClosedPort();

// The debug log of the program, written into a temporary SD card for as long
// as the object lives.
class DebugLog {
public:
    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;
    // Everything logged so far.
    std::string text() const;
    // How often `needle` occurs in the log.
    int count(const std::string& needle) const;

private:
    fixtures::TempDir mRoot;
};

}  // namespace net
