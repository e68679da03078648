// The stream client against loopback servers: content types, the request it
// sends, redirects and their bound, failure statuses, time-outs, long
// addresses and certificate checks, with the debug lines it writes.
#include <3ds.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "httpc_hooks.h"
#include "layer.h"
#include "net_support.hpp"
#include "network/content.hpp"
#include "network/net.hpp"

namespace {

struct TypeCase {
    const char* value;
    int code;
    const char* warning;  // the ignored rest, or null when none is logged
};

TEST(ContentType, ClassifiesByTheTable) {
    const TypeCase cases[] = {
        {"audio/mpeg", CONTENT_MPEG3, nullptr},
        {"AUDIO/MPEG", CONTENT_MPEG3, nullptr},
        {"audio/mpeg; charset=x", CONTENT_MPEG3, "; charset=x"},
        {"audio/mpeg ;x", CONTENT_UNKNOWN, ";x"},  // the blank stays part of the type
        {"audio/mp", CONTENT_MPEG3, nullptr},           // a prefix of an entry
        {"", CONTENT_MPEG3, nullptr},
        {"audio/x-mpegaudio", CONTENT_MPEG3, nullptr},
        {"audio/mpeg3x", CONTENT_UNKNOWN, nullptr},  // longer than every entry it starts like
        {"audio/mpegurl", LIST_M3U, nullptr},
        {"Audio/X-MpegURL", LIST_M3U, nullptr},
        {"application/ogg", CONTENT_OGG, nullptr},
        {"application/", CONTENT_OGG, nullptr},
        {"audio/vorbis;rate=44100", CONTENT_OGG, ";rate=44100"},
        {"audio/x-scpls", LIST_PLS, nullptr},
        {"application/pls", LIST_PLS, nullptr},
        {"audio/aac", CONTENT_UNKNOWN, nullptr},
        {"text/html; charset=utf-8", CONTENT_UNKNOWN, "; charset=utf-8"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.value);
        net::DebugLog log;
        EXPECT_EQ(getContentType(c.value), c.code);
        EXPECT_EQ(log.count("Content-Type: " + std::string(c.value) + "\n"), 1);
        const std::string warning = "Warning: additional info in content-type ignored (";
        if (c.warning)
            EXPECT_EQ(log.count(warning + c.warning + ")\n"), 1) << log.text();
        else
            EXPECT_EQ(log.count(warning), 0) << log.text();
    }
}

TEST(ContentType, EveryKnownNameFindsItsGroup) {
    const std::pair<int, std::vector<const char*>> groups[] = {
        {CONTENT_MPEG3,
         {"audio/mpeg", "audio/x-mpeg", "audio/mp3", "audio/x-mp3", "audio/mpeg3", "audio/x-mpeg3", "audio/mpg",
          "audio/x-mpg", "audio/x-mpegaudio"}},
        {CONTENT_OGG,
         {"audio/ogg", "audio/x-ogg", "application/ogg", "application/x-ogg", "audio/vorbis", "audio/x-vorbis",
          "application/vorbis", "application/x-vorbis"}},
        {LIST_M3U, {"audio/mpegurl", "audio/mpeg-url", "audio/x-mpegurl"}},
        {LIST_PLS, {"audio/x-scpls", "audio/scpls", "application/pls"}},
    };
    for (const auto& group : groups) {
        size_t n = 0;
        for (const char* name : group.second) {
            EXPECT_EQ(getContentType(name), group.first) << name;
            EXPECT_STREQ(mimes[group.first - 1][n++], name);
        }
        EXPECT_EQ(mimes[group.first - 1][n], nullptr);
    }
    EXPECT_EQ(mimes[4], nullptr);
}

class HttpOpen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new fixtures::TempDir();
        certError = net::MakeCerts(dir->path(), &certs);
        server = new net::Server({}, {{"good", certs.goodCert, certs.goodKey},
                                      {"wronghost", certs.wrongHostCert, certs.wrongHostKey},
                                      {"untrusted", certs.untrustedCert, certs.untrustedKey}});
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
        log.reset(new net::DebugLog());
    }
    void TearDown() override {
        log.reset();
        httpcExit();
        httpc_set_ca_file(nullptr);
        layer_clock_set_speed(1.0);
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }

    // Opens `url` and expects a failed open that leaves nothing behind.
    void ExpectFailure(const std::string& url, Result expected) {
        http_context ctx;
        EXPECT_EQ(http_open(&ctx, url.c_str()), expected) << url;
        EXPECT_FALSE(ctx.is_init);
        EXPECT_EQ(ctx.dbuf, nullptr);
        EXPECT_EQ(ctx.dbufSize, 0u);
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }
    // The body of an open request.
    static std::string Body(http_context* ctx) {
        std::string all;
        std::vector<u8> buf(4096);
        Result r;
        do {
            u32 got = 0;
            r = httpcDownloadData(&ctx->httpc, buf.data(), (u32)buf.size(), &got);
            all.append(buf.begin(), buf.begin() + got);
        } while (r == HTTPC_RESULTCODE_DOWNLOADPENDING);
        return all;
    }

    std::unique_ptr<net::DebugLog> log;
    static fixtures::TempDir* dir;
    static net::Certs certs;
    static std::string certError;
    static net::Server* server;
};

fixtures::TempDir* HttpOpen::dir;
net::Certs HttpOpen::certs;
std::string HttpOpen::certError;
net::Server* HttpOpen::server;

TEST_F(HttpOpen, OpensA200WithItsContentType) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"/ct?type=audio/mpeg", CONTENT_MPEG3},
        {"/ct?type=application/ogg", CONTENT_OGG},
        {"/ct?type=audio/x-scpls", LIST_PLS},
        {"/ct", CONTENT_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        http_context ctx;
        ASSERT_EQ(http_open(&ctx, server->url(c.first).c_str()), 0);
        EXPECT_TRUE(ctx.is_init);
        EXPECT_EQ(ctx.content_type, c.second);
        EXPECT_NE(ctx.dbuf, nullptr);
        EXPECT_EQ(ctx.dbufSize, 4096u);
        EXPECT_EQ(httpc_live_contexts(), 1u);
        EXPECT_EQ(Body(&ctx), "hello");
        http_close(&ctx);
        EXPECT_FALSE(ctx.is_init);
        EXPECT_EQ(ctx.dbuf, nullptr);
        EXPECT_EQ(ctx.dbufSize, 0u);
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }
    // A response without a Content-Type logs no content-type lines.
    EXPECT_EQ(log->count("Process recieved content-type.\n"), 3);
    EXPECT_EQ(log->count("Content-Type processed.\n"), 3);
}

TEST_F(HttpOpen, LogsEachStepOfTheRequest) {
    std::string url = server->url("/ct?type=audio/mpeg");
    http_context ctx;
    ASSERT_EQ(http_open(&ctx, url.c_str()), 0);
    http_close(&ctx);
    const std::string lines[] = {
        "Connecting to " + url + "\n",
        "return from httpcOpenContext: 0\n",
        "return from httpcSetSSLOpt: 0\n",
        "return from httpcSetKeepAlive: 0\n",
        "return from httpcAddRequestHeaderField (user-agent): 0\n",
        "return from httpcAddRequestHeaderField (connection): 0\n",
        "return from httpcBeginRequest: 0\n",
        "Process recieved content-type.\n",
        "Content-Type: audio/mpeg\n",
        "Content-Type processed.\n",
    };
    std::string text = log->text();
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << text;
        at = found + line.size();
    }
    EXPECT_NE(text.find("[net.cpp] "), std::string::npos);
}

// A station's credentials never reach the log in the clear.
TEST_F(HttpOpen, LogsAddressesWithoutTheirPassword) {
    std::string url = server->url("/redirect/1");
    std::string withLogin = "http://radio:s3cret@" + url.substr(7);
    http_context ctx;
    ASSERT_EQ(http_open(&ctx, withLogin.c_str()), 0);
    http_close(&ctx);
    std::string text = log->text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("Connecting to http://radio:***@" + url.substr(7) + "\n"), std::string::npos) << text;
}

TEST(HttpRedact, HidesOnlyThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://host/a", "http://host/a"},
        {"http://user:pw@host:80/a", "http://user:***@host:80/a"},
        {"https://user@host/a", "https://user@host/a"},
        {"http://host/a?b=c@d:e", "http://host/a?b=c@d:e"},
        {"http://u:p@q@host/x", "http://u:***@host/x"},
        {"not a url", "not a url"},
    };
    for (auto& c : cases) EXPECT_EQ(http_redact(c.first), c.second) << c.first;
}

TEST_F(HttpOpen, SendsItsUserAgentAndConnection) {
    http_context ctx;
    ASSERT_EQ(http_open(&ctx, server->url("/echo").c_str()), 0);
    std::string echo = Body(&ctx);
    http_close(&ctx);
    EXPECT_NE(echo.find("User-Agent: Orvanta (Nintendo 3DS; HOS ARMv6k; HTTP:C) version/" ORVANTA_VERSION "\n"),
              std::string::npos)
        << echo;
    EXPECT_NE(echo.find("Connection: Keep-Alive\n"), std::string::npos) << echo;
}

TEST_F(HttpOpen, CutsLongAddressesTo1023Characters) {
    std::string prefix = server->url("/echo/");
    std::string url = prefix + std::string(2000 - prefix.size(), 'a');
    http_context ctx;
    ASSERT_EQ(http_open(&ctx, url.c_str()), 0);
    std::string echo = Body(&ctx);
    http_close(&ctx);
    std::string path = "/echo/" + std::string(1023 - prefix.size(), 'a');
    EXPECT_EQ(echo.rfind("GET " + path + " HTTP/1.1\n", 0), 0u) << echo.substr(0, 80);
    EXPECT_EQ(log->count("Connecting to " + url + "\n"), 1);  // the log names the address as given
}

struct RedirectCase {
    std::string path;
    Result result;
    int redirects;  // "redirecting to url" lines
};

TEST_F(HttpOpen, FollowsRedirectsUpToTheBound) {
    const int bound = HTTP_MAX_REDIRECTS;
    const RedirectCase cases[] = {
        {"/redirect/1", 0, 1},
        {"/redirect/1?code=301", 0, 1},
        {"/redirect/1?code=303", 0, 1},
        {"/redirect/1?code=307", 0, 1},
        {"/redirect/1?code=308", 0, 1},
        // Blanks around the Location and the Content-Type are no part of them.
        {"/redirect/2?pad=%20%09", 0, 2},
        {"/redirect/" + std::to_string(bound), 0, bound},
        {"/redirect/" + std::to_string(bound + 1), 302, bound},
        {"/redirect/" + std::to_string(bound + 1) + "?code=307", 307, bound},
        {"/loop-redirect", 302, bound},
        {"/nolocation", 302, 0},
        // A relative Location is requested as it stands, which the client refuses.
        {"/relative", ORV_RES_INVALID_ARG, 1},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.path);
        log.reset();
        log.reset(new net::DebugLog());
        http_context ctx;
        Result res = http_open(&ctx, server->url(c.path).c_str());
        EXPECT_EQ(res, c.result);
        EXPECT_EQ(log->count("redirecting to url: "), c.redirects);
        if (res == 0) {
            // Every context on the way was closed; only the last one is open.
            EXPECT_EQ(httpc_live_contexts(), 1u);
            EXPECT_EQ(ctx.content_type, (uint32_t)CONTENT_MPEG3);
            EXPECT_EQ(Body(&ctx), "arrived");
            http_close(&ctx);
        } else {
            EXPECT_FALSE(ctx.is_init);
            EXPECT_EQ(httpc_live_contexts(), 0u);
        }
        if (res > 0) {
            EXPECT_EQ(log->count("URL returned status: " + std::to_string(res) + "\n"), 1);
        }
    }
    log.reset();
    log.reset(new net::DebugLog());
    http_context ctx;
    ASSERT_EQ(http_open(&ctx, server->url("/redirect/1").c_str()), 0);
    http_close(&ctx);
    EXPECT_EQ(log->count("redirecting to url: " + server->url("/redirect/0?code=302") + "\n"), 1);
}

TEST_F(HttpOpen, FailuresLeaveNothingOpen) {
    ExpectFailure(server->url("/status/404"), 404);
    EXPECT_EQ(log->count("URL returned status: 404\n"), 1);
    ExpectFailure(server->url("/status/500"), 500);
    ExpectFailure("http://127.0.0.1:" + std::to_string(net::ClosedPort()) + "/", ORV_RES_HTTP_REQUEST_FAILED);
    ExpectFailure("gopher://127.0.0.1/", ORV_RES_INVALID_ARG);
    EXPECT_EQ(log->count("return from httpcOpenContext: " + std::to_string((long)ORV_RES_INVALID_ARG) + "\n"), 1);
}

TEST_F(HttpOpen, GivesUpWhenNoStatusComesIn20Seconds) {
    layer_clock_set_speed(40.0);
    uint64_t before = layer_clock_ns();
    ExpectFailure(server->url("/stall-status"), ORV_RES_TIMEOUT);
    EXPECT_GE(layer_clock_ns() - before, 20000000000ull);
    EXPECT_EQ(log->count("URL returned status"), 0);
}

TEST_F(HttpOpen, VerifiesHttpsServers) {
    http_context ctx;
    ASSERT_EQ(http_open(&ctx, server->url("/ct?type=audio/ogg", "good").c_str()), 0);
    EXPECT_EQ(ctx.content_type, (uint32_t)CONTENT_OGG);
    EXPECT_EQ(Body(&ctx), "hello");
    http_close(&ctx);
    ExpectFailure(server->url("/ct?type=audio/ogg", "untrusted"), ORV_RES_HTTP_CERT_REJECTED);
    ExpectFailure(server->url("/ct?type=audio/ogg", "wronghost"), ORV_RES_HTTP_CERT_REJECTED);
}

// A name server that never answers in time: the lookup counts toward the
// 20-second status wait, and neither the time-out nor a cancel from another
// thread waits for the lookup to end. The name server answers only when the
// resolver asks again after its 30-second time-out, so an open that waited
// for the lookup would return only after an answer.
TEST(HttpOpenLookup, EndsWithoutWaitingForAHangingLookup) {
    const char* const test = "HttpOpenLookup.EndsWithoutWaitingForAHangingLookup";
    const net::LookupSandbox sandbox = net::RunInLookupSandbox(test, [](net::SilentNameServer& names) {
        ASSERT_EQ(httpcInit(0), 0);
        layer_clock_set_speed(40.0);
        for (bool cancel : {false, true}) {
            SCOPED_TRACE(cancel ? "cancel" : "time-out");
            const std::string host = cancel ? "cancel.slow.test" : "timeout.slow.test";
            http_context ctx;
            std::thread canceller([&] {
                if (cancel && names.WaitForQuery(host)) http_cancel(&ctx);
            });
            const uint64_t before = layer_clock_ns();
            EXPECT_EQ(http_open(&ctx, ("http://" + host + "/stream").c_str()),
                      cancel ? ORV_RES_HTTP_ABORTED : ORV_RES_TIMEOUT);
            const uint64_t took = layer_clock_ns() - before;
            canceller.join();
            if (!cancel) {
                EXPECT_GE(took, 20000000000ull);
            }
            EXPECT_FALSE(ctx.is_init);
            EXPECT_FALSE(names.answered());
            EXPECT_EQ(httpc_live_contexts(), 0u);
        }
        layer_clock_set_speed(1.0);
        httpcExit();
    });
    if (sandbox.unavailable) GTEST_SKIP() << sandbox.output;
    EXPECT_EQ(sandbox.output, "");
}

}  // namespace
