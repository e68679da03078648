// Helpers for the network tests: the loopback server (net_server.py), a test
// certificate authority made with openssl, and the debug log as text.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// The name server of the sandbox on 127.0.0.1:53. It answers no query when
// it comes: only one asked again after the resolver's time-out (30 seconds),
// so that a call that waits for the lookup still ends, and at its end every
// query it holds, so that lookups left behind end too. Each answer says that
// the name does not exist.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Empty when the server runs, else why it does not.
    const std::string& error() const { return mError; }
    // Waits until a query for `name` came in; false when none came within a
    // minute.
    bool WaitForQuery(const std::string& name);
    // Whether any query has been answered yet.
    bool answered() const { return mAnswered.load(); }

private:
    void Serve();
    void AnswerHeld();

    int mSocket = -1;
    int mStop[2] = {-1, -1};
    std::string mError;
    std::atomic<bool> mAnswered{false};
    std::mutex mMutex;
    std::condition_variable mQueried;
    std::vector<std::string> mAsked;  // the names queried so far
    std::vector<std::pair<std::string, sockaddr_in>> mHeld;  // queries and who asked
    std::thread mThread;
};

// Tests of name lookups that never get an answer, on a name server the test
// makes itself and never the machine's: the test runs again in a child
// process with a network and a mount namespace of its own, where
// /etc/resolv.conf names 127.0.0.1 alone and host names are looked up only
// there. This needs root; without it the test is skipped.
struct LookupSandbox {
    bool unavailable = false;  // the namespaces cannot be made; `output` says why
    std::string output;        // else, when the child failed, its output
};
// In the test's own process: runs the test named `test` ("Suite.Name") again
// in the child and answers how that went. In the child: runs `body` with the
// sandbox's name server and answers nothing (the test's own checks count).
LookupSandbox RunInLookupSandbox(const std::string& test, const std::function<void(SilentNameServer&)>& body);

}  // namespace net
