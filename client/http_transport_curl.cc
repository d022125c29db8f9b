// HttpTransport over libcurl.
//
// A pool of easy handles: a request borrows an idle handle (or makes one),
// performs the transfer on the calling thread, and gives the handle back;
// the handle keeps its connections alive, so the next request on any thread
// reuses them. libcurl forbids sharing a connection cache between threads
// that run at once; a pool of whole handles does not.

#include "client/http_transport.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "client/http_errors.h"
#include "platform/env.h"
#include "platform/memory.h"

namespace plenda {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What one transfer gathers from libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  HttpResponse response;
  bool headers_done = false;  // the blank line after the current response's headers
  bool redirecting = false;   // the current response is a redirect libcurl follows
  // The upload: the form's three pieces, sent one after another.
  std::string_view pieces[3];
  int piece = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after an interim one or a redirect).
    t.response = HttpResponse{};
    t.headers_done = t.redirecting = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) t.response.status = std::atol(line.data() + space + 1);
    return line.size();
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    t.headers_done = t.response.status >= 200;
    return line.size();
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view name = content.substr(0, colon);
  const std::string_view value = trim(content.substr(colon + 1));
  if (equals_ignoring_case(name, "x-has-more") && !t.response.has_more) {
    t.response.has_more = std::string(value);
  } else if (equals_ignoring_case(name, "location") && t.response.status >= 300 &&
             t.response.status < 400) {
    t.redirecting = true;
  } else if (equals_ignoring_case(name, "content-length") && t.request->read_body) {
    // Room for the announced body up front, so it is never copied as it grows;
    // an announcement the machine cannot hold just grows as data arrives.
    const unsigned long long length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    try {
      t.response.body.reserve(static_cast<std::size_t>(length));
      advise_large_buffer(t.response.body.data(), t.response.body.capacity());
    } catch (const std::exception&) {
    }
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->read_body) {
    try {
      t.response.body.append(data, size * count);
    } catch (const std::bad_alloc&) {
      return 0;  // ends the transfer with a write error
    }
  }
  return size * count;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  std::size_t written = 0;
  while (written < room && t.piece < 3) {
    std::string_view& piece = t.pieces[t.piece];
    const std::size_t n = std::min(room - written, piece.size());
    std::memcpy(buffer + written, piece.data(), n);
    piece.remove_prefix(n);
    written += n;
    if (piece.empty()) ++t.piece;
  }
  return written;
}

// Called by libcurl during a transfer, at least once a second even when
// nothing moves; non-zero ends it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->aborted->load() ? 1 : 0;
}

// libcurl sends a body again after a redirect that keeps the method (307,
// 308) and when a reused connection turns out closed; it rewinds first.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  const MultipartForm& form = *t.request->form;
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > form.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.pieces[0] = form.head;
  t.pieces[1] = form.content;
  t.pieces[2] = form.tail;
  t.piece = 0;
  auto skip = static_cast<std::size_t>(offset);
  while (skip > 0 && t.piece < 3) {
    const std::size_t n = std::min(skip, t.pieces[t.piece].size());
    t.pieces[t.piece].remove_prefix(n);
    skip -= n;
    if (t.pieces[t.piece].empty()) ++t.piece;
  }
  return CURL_SEEKFUNC_OK;
}

// Parses `url`; only http and https are usable.
Result<void> check_url(const std::string& url) {
  CURLU* parsed = curl_url();
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  std::string reason;
  if (code != CURLUE_OK) {
    reason = curl_url_strerror(code);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
      reason = std::string("URL scheme is not allowed: ") + scheme;
    }
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  if (reason.empty()) return {};
  return fail(builder_error(std::move(reason)));
}

void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

struct HttpTransport::Client {
  CURL* acquire();
  void release(CURL* handle);

  std::string authorization_header;
  std::optional<std::string> http_proxy;  // upper-case HTTP_PROXY, which libcurl ignores
  std::mutex mutex;
  std::vector<CURL*> idle;
  std::atomic<long> connections_opened{0};
  std::atomic<bool> aborted{false};
};

CURL* HttpTransport::Client::acquire() {
  {
    std::lock_guard lock(mutex);
    if (!idle.empty()) {
      CURL* handle = idle.back();
      idle.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpTransport::Client::release(CURL* handle) {
  std::lock_guard lock(mutex);
  idle.push_back(handle);
}

HttpTransport::HttpTransport(std::string authorization) : client_(std::make_unique<Client>()) {
  init_curl_once();
  client_->authorization_header = "Authorization: " + std::move(authorization);
  // libcurl reads only the lower-case http_proxy, against a CGI attack on
  // the upper-case name; honour HTTP_PROXY too, except under CGI.
  if (!env_text("http_proxy") && !env_text("REQUEST_METHOD")) client_->http_proxy = env_text("HTTP_PROXY");
}

HttpTransport::~HttpTransport() {
  for (CURL* handle : client_->idle) curl_easy_cleanup(handle);
}

void HttpTransport::abort_transfers() const { client_->aborted = true; }

long HttpTransport::connections_opened() const { return client_->connections_opened.load(); }

Result<HttpResponse> HttpTransport::perform(const HttpRequest& request) const {
  if (auto usable = check_url(request.url); !usable) return fail(std::move(usable.error()));
  Client& client = *client_;
  CURL* curl = client.acquire();
  if (curl == nullptr) return fail(builder_error("cannot create an HTTP handle"));
  curl_easy_reset(curl);

  Transfer t;
  t.request = &request;
  t.aborted = &client.aborted;
  curl_slist* headers = curl_slist_append(nullptr, client.authorization_header.c_str());
  headers = curl_slist_append(headers, "Expect:");
  std::string content_type;
  if (request.form != nullptr) {
    content_type = "Content-Type: " + request.form->content_type;
    headers = curl_slist_append(headers, content_type.c_str());
    on_upload_seek(&t, 0, SEEK_SET);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form->size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_upload_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
  }
  if (std::strcmp(request.method, "GET") != 0 && std::strcmp(request.method, "POST") != 0) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
  }
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (client.http_proxy && request.url.rfind("http://", 0) == 0) {
    curl_easy_setopt(curl, CURLOPT_PROXY, client.http_proxy->c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  client.connections_opened += connects;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  client.release(curl);

  const bool answered = t.headers_done && !t.redirecting;
  if (answered && is_failure_status(t.response.status)) {
    return fail(status_error(t.response.status, request.url));
  }
  if (code != CURLE_OK) {
    const std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (answered) return fail(body_error(cause));
    return fail(sending_error(request.url, cause));
  }
  return std::move(t.response);
}

}  // namespace plenda
