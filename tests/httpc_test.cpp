// The console layer's HTTP client service against real loopback servers:
// status, headers and body, redirects left to the caller, time-outs on the
// console clock, broken and silent servers, cancel and close from another
// thread, a reader slower than the network, and certificate checks.
#include <3ds.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_support.hpp"
#include "fixtures.hpp"
#include "httpc_hooks.h"
#include "layer.h"
#include "net_support.hpp"

namespace {

std::vector<uint8_t> PseudoRandom(size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return bytes;
}

class Httpc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new fixtures::TempDir();
        body = PseudoRandom(300000);
        fixtures::WriteFile(dir->file("body.bin"), body);
        certError = net::MakeCerts(dir->path(), &certs);
        server = new net::Server({{"body", dir->file("body.bin")}},
                                 {{"good", certs.goodCert, certs.goodKey},
                                  {"wronghost", certs.wrongHostCert, certs.wrongHostKey},
                                  {"untrusted", certs.untrustedCert, certs.untrustedKey},
                                  {"self", certs.selfSignedCert, certs.selfSignedKey}});
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }

    void SetUp() override {
        ASSERT_EQ(certError, "");
        ASSERT_EQ(server->error(), "");
        ASSERT_EQ(httpcInit(0), 0);
        httpc_set_ca_file(certs.caCert.c_str());
    }
    void TearDown() override {
        httpcExit();
        httpc_set_ca_file(nullptr);
        layer_clock_set_speed(1.0);
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }

    static void Begin(httpcContext* ctx, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        ASSERT_EQ(httpcOpenContext(ctx, HTTPC_METHOD_GET, url.c_str(), 1), 0) << url;
        for (const auto& h : headers) ASSERT_EQ(httpcAddRequestHeaderField(ctx, h.first.c_str(), h.second.c_str()), 0);
        ASSERT_EQ(httpcBeginRequest(ctx), 0);
    }
    static u32 Status(httpcContext* ctx, Result* res = nullptr) {
        u32 status = 0;
        Result r = httpcGetResponseStatusCodeTimeout(ctx, &status, 10000000000ull);
        if (res) *res = r;
        return r == 0 ? status : 0;
    }
    // The whole body in downloads of `piece` bytes; the result of every call.
    static std::vector<uint8_t> ReadAll(httpcContext* ctx, u32 piece, std::vector<std::pair<Result, u32>>* calls) {
        std::vector<uint8_t> all;
        std::vector<uint8_t> buf(piece);
        for (;;) {
            u32 got = 0;
            Result r = httpcDownloadData(ctx, buf.data(), piece, &got);
            all.insert(all.end(), buf.begin(), buf.begin() + got);
            calls->emplace_back(r, got);
            if (r != HTTPC_RESULTCODE_DOWNLOADPENDING) return all;
        }
    }

    static fixtures::TempDir* dir;
    static std::vector<uint8_t> body;
    static net::Certs certs;
    static std::string certError;
    static net::Server* server;
};

fixtures::TempDir* Httpc::dir;
std::vector<uint8_t> Httpc::body;
net::Certs Httpc::certs;
std::string Httpc::certError;
net::Server* Httpc::server;

TEST_F(Httpc, BodyArrivesWholeWhateverThePieceSize) {
    for (u32 piece : {1u, 777u, 4096u, 65536u, 400000u}) {
        SCOPED_TRACE(piece);
        httpcContext ctx;
        Begin(&ctx, server->url("/file/body?type=audio/mpeg&chunk=1000"));
        EXPECT_EQ(Status(&ctx), 200u);
        std::vector<std::pair<Result, u32>> calls;
        EXPECT_EQ(ReadAll(&ctx, piece, &calls), body);
        // Every call but the last filled its piece and said more is to come.
        for (size_t i = 0; i + 1 < calls.size(); i++) {
            ASSERT_EQ(calls[i].first, HTTPC_RESULTCODE_DOWNLOADPENDING) << i;
            ASSERT_EQ(calls[i].second, piece) << i;
        }
        EXPECT_EQ(calls.back().first, 0);
        // After the end: nothing more, still 0.
        u8 byte;
        u32 got = 99;
        EXPECT_EQ(httpcDownloadData(&ctx, &byte, 1, &got), 0);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(httpcCloseContext(&ctx), 0);
    }
}

TEST_F(Httpc, StatusAndHeadersByName) {
    httpcContext ctx;
    Begin(&ctx, server->url("/ct?type=Audio/MPEG;%20charset=x"));
    EXPECT_EQ(Status(&ctx), 200u);
    char value[64];
    EXPECT_EQ(httpcGetResponseHeader(&ctx, "content-type", value, sizeof value), 0);
    EXPECT_STREQ(value, "Audio/MPEG; charset=x");
    char small[6];
    EXPECT_EQ(httpcGetResponseHeader(&ctx, "Content-Type", small, sizeof small), 0);
    EXPECT_STREQ(small, "Audio");
    EXPECT_EQ(httpcGetResponseHeader(&ctx, "Location", value, sizeof value), ORV_RES_NOT_FOUND);
    httpcCloseContext(&ctx);

    // The blanks around a value are not part of it.
    Begin(&ctx, server->url("/ct?type=%20%09audio/mpeg%20%20%09"));
    EXPECT_EQ(Status(&ctx), 200u);
    EXPECT_EQ(httpcGetResponseHeader(&ctx, "Content-Type", value, sizeof value), 0);
    EXPECT_STREQ(value, "audio/mpeg");
    httpcCloseContext(&ctx);

    // Redirects are the caller's business: the 302 itself is the answer.
    Begin(&ctx, server->url("/redirect/1"));
    EXPECT_EQ(Status(&ctx), 302u);
    EXPECT_EQ(httpcGetResponseHeader(&ctx, "Location", value, sizeof value), 0);
    EXPECT_EQ(std::string(value), server->url("/redirect/0?code=302"));
    httpcCloseContext(&ctx);

    // A failure status still has its body.
    Begin(&ctx, server->url("/status/404"));
    EXPECT_EQ(Status(&ctx), 404u);
    std::vector<std::pair<Result, u32>> calls;
    std::vector<uint8_t> text = ReadAll(&ctx, 100, &calls);
    EXPECT_EQ(std::string(text.begin(), text.end()), "status body");
    httpcCloseContext(&ctx);
}

TEST_F(Httpc, RequestHeadersGoOutAsAdded) {
    httpcContext ctx;
    Begin(&ctx, server->url("/echo"), {{"User-Agent", "Test agent/1.0 (x; y)"}, {"X-Custom", "a b  c"}});
    EXPECT_EQ(Status(&ctx), 200u);
    std::vector<std::pair<Result, u32>> calls;
    std::vector<uint8_t> raw = ReadAll(&ctx, 4096, &calls);
    std::string echo(raw.begin(), raw.end());
    EXPECT_NE(echo.find("GET /echo HTTP/1.1\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("User-Agent: Test agent/1.0 (x; y)\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find("X-Custom: a b  c\n"), std::string::npos) << echo;
    httpcCloseContext(&ctx);
}

TEST_F(Httpc, RefusesWhatItCannotRequest) {
    httpcContext ctx;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "/ct?type=audio/mpeg", "127.0.0.1/x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(httpcOpenContext(&ctx, HTTPC_METHOD_GET, url, 1), ORV_RES_INVALID_ARG);
    }
    EXPECT_EQ(httpcOpenContext(&ctx, HTTPC_METHOD_GET, nullptr, 1), ORV_RES_INVALID_ARG);

    // Nothing listens: the request fails at the status.
    Begin(&ctx, "http://127.0.0.1:" + std::to_string(net::ClosedPort()) + "/x");
    Result res;
    Status(&ctx, &res);
    EXPECT_EQ(res, ORV_RES_HTTP_REQUEST_FAILED);
    EXPECT_EQ(httpcCloseContext(&ctx), 0);

    // A closed context is gone for every call; closing it again is harmless.
    u8 byte;
    u32 got;
    u32 status;
    EXPECT_EQ(httpcCloseContext(&ctx), ORV_RES_INVALID_ARG);
    EXPECT_EQ(httpcDownloadData(&ctx, &byte, 1, &got), ORV_RES_INVALID_ARG);
    EXPECT_EQ(httpcGetResponseStatusCodeTimeout(&ctx, &status, 1), ORV_RES_INVALID_ARG);
    EXPECT_EQ(httpcCancelConnection(&ctx), ORV_RES_INVALID_ARG);

    // A request that was never begun has no status or body yet.
    ASSERT_EQ(httpcOpenContext(&ctx, HTTPC_METHOD_GET, server->url("/ct").c_str(), 1), 0);
    EXPECT_EQ(httpcDownloadData(&ctx, &byte, 1, &got), ORV_RES_INVALID_ARG);
    EXPECT_EQ(httpcCloseContext(&ctx), 0);
}

// On the simulated clock, with the test as a console thread, console time
// flows only while it waits on the server: the time-outs still fire.
TEST_F(Httpc, StatusTimeOutRunsOnTheConsoleClock) {
    console::SimulatedClock clock;
    layer_clock_set_speed(40.0);
    httpcContext ctx;
    Begin(&ctx, server->url("/stall-status"));
    uint64_t before = layer_clock_ns();
    u32 status = 0;
    EXPECT_EQ(httpcGetResponseStatusCodeTimeout(&ctx, &status, 20000000000ull), ORV_RES_TIMEOUT);
    EXPECT_GE(layer_clock_ns() - before, 20000000000ull);
    EXPECT_EQ(httpcCloseContext(&ctx), 0);
}

// The longest time-out is no time-out: the status call waits for the
// headers (here until it is cancelled), it does not give up at once.
TEST_F(Httpc, TheLongestStatusTimeOutWaitsForTheHeaders) {
    httpcContext ctx;
    Begin(&ctx, server->url("/stall-status"));
    std::atomic<Result> result{1};
    std::thread caller([&] {
        u32 status = 0;
        result = httpcGetResponseStatusCodeTimeout(&ctx, &status, UINT64_MAX);
    });
    while (httpc_waiting_calls() == 0 && result.load() == 1) std::this_thread::yield();
    EXPECT_EQ(result.load(), 1) << "the status call gave up at once";
    EXPECT_EQ(httpcCancelConnection(&ctx), 0);
    caller.join();
    EXPECT_EQ(result.load(), ORV_RES_HTTP_ABORTED);
    EXPECT_EQ(httpcCloseContext(&ctx), 0);
}

TEST_F(Httpc, DroppedConnectionFailsAfterWhatArrived) {
    httpcContext ctx;
    Begin(&ctx, server->url("/drop?after=5000&length=100000"));
    EXPECT_EQ(Status(&ctx), 200u);
    std::vector<u8> buf(100000);
    u32 got = 0;
    EXPECT_EQ(httpcDownloadData(&ctx, buf.data(), (u32)buf.size(), &got), ORV_RES_HTTP_REQUEST_FAILED);
    EXPECT_EQ(got, 5000u);
    EXPECT_EQ(buf[4999], 0xaa);
    EXPECT_EQ(httpcDownloadData(&ctx, buf.data(), (u32)buf.size(), &got), ORV_RES_HTTP_REQUEST_FAILED);
    EXPECT_EQ(got, 0u);
    httpcCloseContext(&ctx);
}

TEST_F(Httpc, EndlessHeadersFailTheRequest) {
    httpcContext ctx;
    Begin(&ctx, server->url("/endless-headers"));
    Result res;
    Status(&ctx, &res);
    EXPECT_EQ(res, ORV_RES_HTTP_REQUEST_FAILED);
    httpcCloseContext(&ctx);
}

TEST_F(Httpc, SilentServerStallsOutOnTheConsoleClock) {
    console::SimulatedClock clock;
    layer_clock_set_speed(60.0);
    httpcContext ctx;
    Begin(&ctx, server->url("/stall-body?after=1000"));
    EXPECT_EQ(Status(&ctx), 200u);
    std::vector<u8> buf(4096);
    u32 got = 0;
    uint64_t before = layer_clock_ns();
    EXPECT_EQ(httpcDownloadData(&ctx, buf.data(), (u32)buf.size(), &got), ORV_RES_HTTP_STALLED);
    EXPECT_EQ(got, 1000u);
    EXPECT_GE(layer_clock_ns() - before, 30000000000ull);
    // The transfer is over for good.
    EXPECT_EQ(httpcDownloadData(&ctx, buf.data(), (u32)buf.size(), &got), ORV_RES_HTTP_STALLED);
    httpcCloseContext(&ctx);
}

// A download blocked on a silent server returns as aborted as soon as another
// thread cancels or closes the context; without that it would wait for the
// 30-second stall limit and say so.
TEST_F(Httpc, CancelOrCloseUnblocksADownloadOnAnotherThread) {
    for (bool closeIt : {false, true}) {
        SCOPED_TRACE(closeIt ? "close" : "cancel");
        httpcContext ctx;
        Begin(&ctx, server->url("/stall-body?after=10"));
        ASSERT_EQ(Status(&ctx), 200u);
        std::atomic<Result> result{1};
        std::atomic<u32> received{0};
        std::thread reader([&] {
            std::vector<u8> buf(4096);
            u32 got = 0;
            result = httpcDownloadData(&ctx, buf.data(), (u32)buf.size(), &got);
            received = got;
        });
        while (httpc_waiting_calls() == 0 && result.load() == 1) std::this_thread::yield();
        EXPECT_EQ(result.load(), 1) << "the download should still be waiting";
        EXPECT_EQ(closeIt ? httpcCloseContext(&ctx) : httpcCancelConnection(&ctx), 0);
        reader.join();
        EXPECT_EQ(result.load(), ORV_RES_HTTP_ABORTED);
        EXPECT_EQ(received.load(), 10u);
        if (!closeIt) {
            EXPECT_EQ(httpcCloseContext(&ctx), 0);
        }
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }
}

// A cancel from another thread while the request begins, as when a station
// is chosen and the program quits at once: the request ends as cancelled, and
// the thread sanitizer run sees the transfer's state handed over under its
// lock. Each round cancels again and again until the request has begun.
TEST_F(Httpc, CancelWhileTheRequestBegins) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        httpcContext ctx;
        ASSERT_EQ(httpcOpenContext(&ctx, HTTPC_METHOD_GET, server->url("/ct").c_str(), 1), 0);
        std::atomic<bool> cancelling{false}, begun{false};
        std::thread canceller([&] {
            do {
                EXPECT_EQ(httpcCancelConnection(&ctx), 0);
                cancelling = true;
            } while (!begun);
        });
        while (!cancelling) std::this_thread::yield();
        EXPECT_EQ(httpcBeginRequest(&ctx), 0);
        begun = true;
        canceller.join();
        Result res;
        Status(&ctx, &res);
        EXPECT_EQ(res, ORV_RES_HTTP_ABORTED);
        EXPECT_EQ(httpcCloseContext(&ctx), 0);
    }
}

// The network outruns this reader: the transfer has to pause and resume
// without losing, repeating or reordering a byte.
TEST_F(Httpc, SlowReaderGetsEveryByteInOrder) {
    httpcContext ctx;
    Begin(&ctx, server->url("/loop/body?seconds=20"));
    ASSERT_EQ(Status(&ctx), 200u);
    const size_t total = 4 * body.size() + 12345;
    std::vector<u8> got;
    std::vector<u8> buf(70000);
    for (u32 i = 0; got.size() < total; i++) {
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        u32 piece = std::min<u32>(1000 + (i * 7919) % 69000, (u32)(total - got.size()));
        u32 n = 0;
        ASSERT_EQ(httpcDownloadData(&ctx, buf.data(), piece, &n), HTTPC_RESULTCODE_DOWNLOADPENDING);
        ASSERT_EQ(n, piece);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], body[i % body.size()]) << "byte " << i;
    // Closing in the middle of an endless stream ends it.
    EXPECT_EQ(httpcCloseContext(&ctx), 0);
}

TEST_F(Httpc, ExitClosesWhatIsStillOpen) {
    httpcContext a, b;
    Begin(&a, server->url("/stall-status"));
    Begin(&b, server->url("/loop/body?seconds=20"));
    EXPECT_EQ(Status(&b), 200u);
    EXPECT_EQ(httpc_live_contexts(), 2u);
    httpcExit();
    EXPECT_EQ(httpc_live_contexts(), 0u);
    EXPECT_EQ(httpcOpenContext(&a, HTTPC_METHOD_GET, server->url("/ct").c_str(), 1), ORV_RES_FAILURE);
}

struct TlsCase {
    const char* listener;
    bool trustCa;
    Result expected;
};

TEST_F(Httpc, HttpsVerifiesTheServer) {
    const TlsCase cases[] = {
        {"good", true, 0},
        {"good", false, ORV_RES_HTTP_CERT_REJECTED},  // our CA is trusted only through the CA file
        {"untrusted", true, ORV_RES_HTTP_CERT_REJECTED},
        {"wronghost", true, ORV_RES_HTTP_CERT_REJECTED},
        {"self", true, ORV_RES_HTTP_CERT_REJECTED},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(std::string(c.listener) + (c.trustCa ? " with the CA file" : " without"));
        httpc_set_ca_file(c.trustCa ? certs.caCert.c_str() : nullptr);
        httpcContext ctx;
        Begin(&ctx, server->url("/file/body?type=audio/mpeg", c.listener));
        Result res;
        u32 status = Status(&ctx, &res);
        EXPECT_EQ(res, c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(status, 200u);
            std::vector<std::pair<Result, u32>> calls;
            EXPECT_EQ(ReadAll(&ctx, 65536, &calls), body);
        }
        EXPECT_EQ(httpcCloseContext(&ctx), 0);
    }
}

// A name server that never answers in time: closing or cancelling the request
// from another thread while the status wait hangs on the lookup ends both at
// once. The name server answers only when the resolver asks again after its
// 30-second time-out, so a call that waited for the lookup would return only
// after an answer; here none has come when everything returned.
TEST(HttpcLookup, CloseOrCancelAbandonsAHangingLookup) {
    const char* const test = "HttpcLookup.CloseOrCancelAbandonsAHangingLookup";
    const net::LookupSandbox sandbox = net::RunInLookupSandbox(test, [](net::SilentNameServer& names) {
        ASSERT_EQ(httpcInit(0), 0);
        for (bool closeIt : {true, false}) {
            SCOPED_TRACE(closeIt ? "close" : "cancel");
            const std::string host = closeIt ? "close.slow.test" : "cancel.slow.test";
            httpcContext ctx;
            ASSERT_EQ(httpcOpenContext(&ctx, HTTPC_METHOD_GET, ("http://" + host + "/stream").c_str(), 1), 0);
            ASSERT_EQ(httpcBeginRequest(&ctx), 0);
            std::atomic<Result> stopped{1};
            std::thread stopper([&] {
                if (!names.WaitForQuery(host)) return;
                // Only once the status call waits: a close before it would
                // leave it no context to wait on.
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (httpc_waiting_calls() == 0 && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stopped = closeIt ? httpcCloseContext(&ctx) : httpcCancelConnection(&ctx);
            });
            u32 status = 0;
            EXPECT_EQ(httpcGetResponseStatusCodeTimeout(&ctx, &status, 60000000000ull), ORV_RES_HTTP_ABORTED);
            stopper.join();
            EXPECT_EQ(stopped.load(), 0);
            if (!closeIt) {
                EXPECT_EQ(httpcCloseContext(&ctx), 0);
            }
            EXPECT_FALSE(names.answered());
            EXPECT_EQ(httpc_live_contexts(), 0u);
        }
        httpcExit();
    });
    if (sandbox.unavailable) GTEST_SKIP() << sandbox.output;
    EXPECT_EQ(sandbox.output, "");
}

}  // namespace
