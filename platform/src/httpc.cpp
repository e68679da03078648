/*
 * HTTP client service on libcurl.
 *
 * Each context owns one transfer: a curl easy handle driven by its own multi
 * handle on a host thread. The console side (status, headers, body) waits on
 * a condition variable that the transfer's callbacks signal, so a request
 * never spins, and a close or cancel wakes both the transfer (through
 * curl_multi_wakeup) and every caller blocked on it at once.
 *
 * The body is handed over through a bounded buffer: when the reader falls
 * behind, the transfer pauses and the server is held back by TCP instead of
 * the stream piling up in memory.
 */
#include <3ds.h>

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpc_hooks.h"
#include "layer.h"

namespace {

// How much body may wait for the reader before the transfer pauses.
constexpr size_t kBodyHighWater = 256 * 1024;
// Response headers beyond this are a hostile or broken server.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A download that receives nothing for this long (console time) gives up.
constexpr uint64_t kStallNs = 30ull * 1000 * 1000 * 1000;

std::atomic<size_t> live_contexts{0};

std::mutex ca_mutex;
std::string ca_file_override;

struct Transfer {
  Transfer() { live_contexts++; }
  ~Transfer();

  void abort(Result code);
  void shutdown();
  void run();
  // Waits until the response headers are in, the transfer ended or the
  // console deadline (UINT64_MAX: none) passed. Returns 0 when the headers
  // are in.
  Result wait_headers(std::unique_lock<std::mutex>& lock, uint64_t deadline_ns);

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);

  // Set up on the console thread before the request begins.
  std::string url;
  std::string ca_file;  // extra trusted roots, "" for the system's alone
  curl_slist* request_headers = nullptr;
  bool began = false;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::thread worker;
  std::mutex join_mutex;

  // Shared with the transfer thread, under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  Result abort_code = 0;  // non-zero once cancelled, closed or stalled
  bool headers_done = false;
  u32 status = 0;
  std::vector<std::pair<std::string, std::string>> response_headers;
  size_t header_bytes = 0;
  std::vector<u8> body;
  size_t body_pos = 0;
  bool paused = false;
  bool resume_wanted = false;
  bool finished = false;
  Result end_code = 0;  // the transfer's outcome once finished
};

// Waits for a change of the transfer or until the console clock reaches
// `deadline_ns`, whichever comes first, counted for the tests' hook.
std::atomic<size_t> waiting_calls{0};

void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, uint64_t deadline_ns) {
  struct Waiting {
    Waiting() { ++waiting_calls; }
    ~Waiting() { --waiting_calls; }
  } waiting;
  layer_clock_host_wait_until(changed, lock, deadline_ns);
}

std::mutex table_mutex;
std::map<u32, std::shared_ptr<Transfer>> contexts;
u32 next_handle = 1;
bool service_up = false;

std::shared_ptr<Transfer> find_transfer(const httpcContext* context) {
  if (!context) return nullptr;
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = contexts.find(context->httphandle);
  return it == contexts.end() ? nullptr : it->second;
}

Result from_curl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return ORV_RES_HTTP_CERT_REJECTED;
    default:
      return ORV_RES_HTTP_REQUEST_FAILED;
  }
}

bool read_whole(const char* path, std::string& out) {
  FILE* fp = fopen(path, "rb");
  if (!fp) return false;
  char chunk[16384];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) out.append(chunk, n);
  fclose(fp);
  return true;
}

// The system's root certificates plus the extra file the shell was given.
// Without an extra file libcurl's own default roots serve unchanged.
void trust_roots(CURL* easy, const std::string& extra, std::string& blob) {
  if (extra.empty()) return;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->cainfo) read_whole(info->cainfo, blob);
  blob += '\n';
  if (!read_whole(extra.c_str(), blob)) fprintf(stderr, "httpc: cannot read the CA file %s\n", extra.c_str());
  curl_blob pem = {&blob[0], blob.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &pem);
}

Transfer::~Transfer() {
  shutdown();
  if (easy) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  if (multi) curl_multi_cleanup(multi);
  curl_slist_free_all(request_headers);
  live_contexts--;
}

void Transfer::abort(Result code) {
  std::lock_guard<std::mutex> lock(mutex);
  if (abort_code == 0) abort_code = code;
  changed.notify_all();
  if (multi) curl_multi_wakeup(multi);
}

void Transfer::shutdown() {
  abort(ORV_RES_HTTP_ABORTED);
  std::lock_guard<std::mutex> lock(join_mutex);
  if (worker.joinable()) worker.join();
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  std::lock_guard<std::mutex> lock(t->mutex);
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) return 0;  // makes libcurl end the transfer
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response begins (an interim 1xx one is followed by the real one).
    size_t sp = line.find(' ');
    t->status = sp == std::string::npos ? 0 : (u32)strtoul(line.c_str() + sp + 1, nullptr, 10);
    t->response_headers.clear();
  } else if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      t->changed.notify_all();
    }
  } else {
    // The blanks around a value are not part of it.
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t first = line.find_first_not_of(" \t", colon + 1);
      size_t last = line.find_last_not_of(" \t");
      t->response_headers.emplace_back(
          line.substr(0, colon), first == std::string::npos ? std::string() : line.substr(first, last + 1 - first));
    }
  }
  return len;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  std::lock_guard<std::mutex> lock(t->mutex);
  if (t->abort_code) return 0;  // makes libcurl end the transfer
  if (t->body.size() - t->body_pos >= kBodyHighWater) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same data again on resume
  }
  if (t->body_pos > 0 && t->body_pos == t->body.size()) {
    t->body.clear();
    t->body_pos = 0;
  } else if (t->body_pos >= kBodyHighWater) {
    t->body.erase(t->body.begin(), t->body.begin() + (ptrdiff_t)t->body_pos);
    t->body_pos = 0;
  }
  t->body.insert(t->body.end(), data, data + len);
  t->changed.notify_all();
  return len;
}

void Transfer::run() {
  // Certificates and whatever else libcurl opens are host files.
  LayerHostScope host;
  std::string roots;
  if (strncasecmp(url.c_str(), "https:", 6) == 0) trust_roots(easy, ca_file, roots);
  curl_multi_add_handle(multi, easy);

  CURLcode result = CURLE_OK;
  for (;;) {
    bool resume;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (abort_code) break;
      resume = resume_wanted;
      resume_wanted = false;
      if (resume) paused = false;
    }
    if (resume) curl_easy_pause(easy, CURLPAUSE_CONT);
    int running = 0;
    curl_multi_perform(multi, &running);
    bool done = false;
    int left;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);

  std::lock_guard<std::mutex> lock(mutex);
  finished = true;
  end_code = abort_code ? abort_code : from_curl(result);
  changed.notify_all();
}

Result Transfer::wait_headers(std::unique_lock<std::mutex>& lock, uint64_t deadline_ns) {
  for (;;) {
    if (abort_code) return abort_code;
    if (headers_done) return 0;
    if (finished) return end_code ? end_code : ORV_RES_HTTP_REQUEST_FAILED;
    if (layer_clock_ns() >= deadline_ns) return ORV_RES_TIMEOUT;
    wait_until(changed, lock, deadline_ns);
  }
}

std::shared_ptr<Transfer> find_begun(const httpcContext* context) {
  auto t = find_transfer(context);
  return t && t->began ? t : nullptr;
}

}  // namespace

extern "C" {

Result httpcInit(u32 sharedmem_size) {
  (void)sharedmem_size;  // the transfers keep their own buffers
  std::lock_guard<std::mutex> lock(table_mutex);
  if (service_up) return 0;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return ORV_RES_FAILURE;
  service_up = true;
  return 0;
}

void httpcExit(void) {
  std::map<u32, std::shared_ptr<Transfer>> open;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (!service_up) return;
    open.swap(contexts);
    service_up = false;
  }
  for (auto& entry : open) entry.second->shutdown();
  open.clear();
  curl_global_cleanup();
}

Result httpcOpenContext(httpcContext* context, HTTPC_RequestMethod method, const char* url, u32 use_defaultproxy) {
  (void)use_defaultproxy;  // libcurl's proxy settings serve as the default proxy
  if (!context || !url) return ORV_RES_INVALID_ARG;
  // Only GET is needed; and only absolute http(s) addresses, so that neither
  // another scheme nor a guessed host is ever requested.
  if (method != HTTPC_METHOD_GET) return ORV_RES_INVALID_ARG;
  if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) return ORV_RES_INVALID_ARG;

  auto t = std::make_shared<Transfer>();
  t->url = url;
  std::lock_guard<std::mutex> lock(table_mutex);
  if (!service_up) return ORV_RES_FAILURE;
  context->servhandle = 1;
  context->httphandle = next_handle++;
  contexts[context->httphandle] = std::move(t);
  return 0;
}

Result httpcCloseContext(httpcContext* context) {
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (!context) return ORV_RES_INVALID_ARG;
    auto it = contexts.find(context->httphandle);
    if (it == contexts.end()) return ORV_RES_INVALID_ARG;
    t = std::move(it->second);
    contexts.erase(it);
  }
  t->shutdown();
  return 0;
}

Result httpcCancelConnection(httpcContext* context) {
  auto t = find_transfer(context);
  if (!t) return ORV_RES_INVALID_ARG;
  t->abort(ORV_RES_HTTP_ABORTED);
  return 0;
}

Result httpcSetSSLOpt(httpcContext* context, u32 options) {
  // Peer and host verification stay on whatever is asked: the program never
  // talks to a server it cannot verify.
  (void)options;
  auto t = find_transfer(context);
  return t ? 0 : ORV_RES_INVALID_ARG;
}

Result httpcSetKeepAlive(httpcContext* context, HTTPC_KeepAlive option) {
  // A context's connection never outlives the context, so there is nothing
  // to keep or drop between requests.
  if (option != HTTPC_KEEPALIVE_ENABLED && option != HTTPC_KEEPALIVE_DISABLED) return ORV_RES_INVALID_ARG;
  auto t = find_transfer(context);
  return t ? 0 : ORV_RES_INVALID_ARG;
}

Result httpcAddRequestHeaderField(httpcContext* context, const char* name, const char* value) {
  auto t = find_transfer(context);
  if (!t || !name || !value || t->began) return ORV_RES_INVALID_ARG;
  std::string field = std::string(name) + ": " + value;
  curl_slist* list = curl_slist_append(t->request_headers, field.c_str());
  if (!list) return ORV_RES_FAILURE;
  t->request_headers = list;
  return 0;
}

Result httpcBeginRequest(httpcContext* context) {
  auto t = find_transfer(context);
  if (!t || t->began) return ORV_RES_INVALID_ARG;
  // A cancel from another thread may look at the multi handle at any time.
  CURLM* multi = curl_multi_init();
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->multi = multi;
  }
  t->easy = curl_easy_init();
  if (!multi || !t->easy) return ORV_RES_FAILURE;

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // the program follows redirects itself
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A name lookup runs on a resolver thread of libcurl's that cannot be
  // interrupted. Ending the transfer would wait for it, and a name server
  // that never answers holds it for as long as the system's resolver
  // tries; this leaves it behind to finish and clean up by itself.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  {
    std::lock_guard<std::mutex> lock(ca_mutex);
    const char* shell_ca = shell_ca_file();
    t->ca_file = !ca_file_override.empty() ? ca_file_override : shell_ca ? shell_ca : "";
  }
  t->began = true;
  t->worker = std::thread([raw = t.get()] { raw->run(); });
  return 0;
}

Result httpcGetResponseStatusCodeTimeout(httpcContext* context, u32* out, u64 timeout_ns) {
  auto t = find_begun(context);
  if (!t || !out) return ORV_RES_INVALID_ARG;
  std::unique_lock<std::mutex> lock(t->mutex);
  Result res = t->wait_headers(lock, layer_clock_deadline_after(timeout_ns));
  if (res == 0) *out = t->status;
  return res;
}

Result httpcGetResponseHeader(httpcContext* context, const char* name, char* value, u32 valuebuf_maxsize) {
  auto t = find_begun(context);
  if (!t || !name || !value || valuebuf_maxsize == 0) return ORV_RES_INVALID_ARG;
  std::unique_lock<std::mutex> lock(t->mutex);
  Result res = t->wait_headers(lock, UINT64_MAX);
  if (res != 0) return res;
  for (const auto& header : t->response_headers) {
    if (strcasecmp(header.first.c_str(), name) != 0) continue;
    size_t n = std::min<size_t>(header.second.size(), valuebuf_maxsize - 1);
    memcpy(value, header.second.data(), n);
    value[n] = '\0';
    return 0;
  }
  return ORV_RES_NOT_FOUND;
}

Result httpcDownloadData(httpcContext* context, u8* buffer, u32 size, u32* downloadedsize) {
  if (downloadedsize) *downloadedsize = 0;
  auto t = find_begun(context);
  if (!t || (!buffer && size > 0)) return ORV_RES_INVALID_ARG;

  std::unique_lock<std::mutex> lock(t->mutex);
  u32 got = 0;
  uint64_t deadline = layer_clock_deadline_after(kStallNs);
  Result res;
  for (;;) {
    if (t->abort_code) {
      res = t->abort_code;
      break;
    }
    size_t avail = t->body.size() - t->body_pos;
    size_t n = std::min<size_t>(avail, size - got);
    if (n > 0) {
      memcpy(buffer + got, t->body.data() + t->body_pos, n);
      got += (u32)n;
      t->body_pos += n;
      avail -= n;
      deadline = layer_clock_deadline_after(kStallNs);
    }
    if (t->paused && !t->resume_wanted && avail < kBodyHighWater / 2) {
      t->resume_wanted = true;
      curl_multi_wakeup(t->multi);
    }
    if (got == size) {
      // A failure behind the bytes handed out shows on the next call.
      bool ended = t->finished && avail == 0 && t->end_code == 0;
      res = ended ? 0 : HTTPC_RESULTCODE_DOWNLOADPENDING;
      break;
    }
    if (t->finished && avail == 0) {
      res = t->end_code;
      break;
    }
    if (layer_clock_ns() >= deadline) {
      // Nothing came for too long: end it like a dropped connection.
      if (t->abort_code == 0) t->abort_code = ORV_RES_HTTP_STALLED;
      if (t->multi) curl_multi_wakeup(t->multi);
      res = ORV_RES_HTTP_STALLED;
      break;
    }
    wait_until(t->changed, lock, deadline);
  }
  if (downloadedsize) *downloadedsize = got;
  return res;
}

size_t httpc_live_contexts(void) { return live_contexts.load(); }

size_t httpc_waiting_calls(void) { return waiting_calls.load(); }

void httpc_set_ca_file(const char* path) {
  std::lock_guard<std::mutex> lock(ca_mutex);
  ca_file_override = path ? path : "";
}

}  // extern "C"
