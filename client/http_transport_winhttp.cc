// HttpTransport over WinHTTP.
//
// One session serves every request of every thread; it keeps connections
// alive and hands an idle one to the next request for the same server. A
// connection handle per host and port is made on first use and kept. The
// session is synchronous: a request runs on the calling thread.
//
// WinHTTP's own redirect handling and proxy settings are switched off, so
// that redirects and the proxy environment variables follow the same rules
// as the libcurl transport (client/redirect.h, client/proxy_env.h).
// Certificates are checked against the Windows certificate store, WinHTTP's
// default. No timeout is set: abort_transfers() closes the requests under
// way instead, which ends their blocked calls.

#include "client/http_transport.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <thread>

#include "client/http_errors.h"
#include "client/proxy_env.h"
#include "client/redirect.h"
#include "platform/memory.h"
#include "platform/windows/wide.h"

namespace plenda {

namespace {

using windows::from_wide_lossy;
using windows::to_wide;

constexpr DWORD kChunk = 1 << 20;  // bytes per write or read call
constexpr const char* kAborted = "request aborted: the transport is stopping";

// WinHTTP's failures in words (Wine has no message table for them), with
// the code for anyone who needs to look it up.
std::string winhttp_reason(DWORD code) {
  const char* text;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "could not connect to the server"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "could not resolve the host name"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "the connection was reset or closed"; break;
    case ERROR_WINHTTP_TIMEOUT: text = "the operation timed out"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: text = kAborted; break;
    case ERROR_WINHTTP_INVALID_URL: text = "invalid URL"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "unrecognized URL scheme"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "invalid server response"; break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      text = "the server certificate is not trusted";
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: text = "the server certificate names another host"; break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: text = "the server certificate has expired or is not yet valid"; break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: text = "the server certificate was revoked"; break;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: text = "the server certificate's revocation could not be checked"; break;
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: text = "the server certificate is not for a server"; break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine's answer to a certificate it cannot trust.
      text = "TLS handshake failed: the server certificate was refused or no secure channel could be set up";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY: text = "TLS failure with the proxy"; break;
    case ERROR_NOT_ENOUGH_MEMORY: text = "out of memory"; break;
    default: text = "WinHTTP failure"; break;
  }
  return std::string(text) + " (WinHTTP error " + std::to_string(code) + ")";
}

std::string last_reason() { return winhttp_reason(GetLastError()); }

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Where a URL sends a request.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  std::string host_utf8;
};

Result<Target> parse_target(const std::string& url) {
  if (url.empty()) return fail(builder_error("empty URL"));
  const std::string scheme = url_scheme(url);
  if (scheme.empty()) return fail(builder_error("relative URL without a base"));
  if (scheme != "http" && scheme != "https") return fail(builder_error("URL scheme is not allowed: " + scheme));
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return fail(builder_error(last_reason()));
  }
  if (parts.dwHostNameLength == 0) return fail(builder_error("empty host"));
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.host_utf8 = from_wide_lossy(target.host);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.path = target.path.substr(0, target.path.find(L'#'));
  if (target.path.empty()) target.path = L"/";
  return target;
}

// A proxy URL as WinHTTP takes it: "host:port", and any user and password.
struct ProxyServer {
  std::wstring host_port, user, password;
};

Result<ProxyServer> parse_proxy(std::string_view proxy) {
  const std::string scheme = url_scheme(proxy);
  if (!scheme.empty()) {
    if (scheme != "http") return fail(builder_error("proxy scheme is not supported: " + scheme));
    proxy.remove_prefix(proxy.find("://") == std::string_view::npos ? scheme.size() + 1 : proxy.find("://") + 3);
  }
  proxy = proxy.substr(0, proxy.find('/'));
  ProxyServer server;
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = proxy.substr(0, at);
    const auto colon = userinfo.find(':');
    server.user = to_wide(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) server.password = to_wide(userinfo.substr(colon + 1));
    proxy.remove_prefix(at + 1);
  }
  if (proxy.empty()) return fail(builder_error("proxy URL without a host"));
  std::string host_port(proxy);
  // As libcurl: a proxy named without a port listens on 1080.
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos || host_port.find(']', colon) != std::string::npos) host_port += ":1080";
  server.host_port = to_wide(host_port);
  return server;
}

bool set_text_option(HINTERNET request, DWORD option, const std::wstring& text) {
  return WinHttpSetOption(request, option, const_cast<wchar_t*>(text.c_str()), static_cast<DWORD>(text.size()));
}

// The proxy's user and password, when its URL names them.
Result<void> use_proxy_credentials(HINTERNET request, const ProxyServer& server) {
  if (server.user.empty()) return {};
  if (!set_text_option(request, WINHTTP_OPTION_PROXY_USERNAME, server.user) ||
      !set_text_option(request, WINHTTP_OPTION_PROXY_PASSWORD, server.password)) {
    return fail(builder_error(last_reason()));
  }
  return {};
}

// The first value of a response header, or nothing when it is absent.
std::optional<std::string> response_header(HINTERNET request, DWORD info, const wchar_t* name) {
  DWORD size = 0;
  DWORD index = 0;
  WinHttpQueryHeaders(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &size, &index);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  index = 0;
  if (!WinHttpQueryHeaders(request, info, name, value.data(), &size, &index)) return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  // As HTTP reads a field value: without the white space around it.
  const auto first = value.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::string();
  return from_wide_lossy(value.substr(first, value.find_last_not_of(L" \t") + 1 - first));
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && context != 0) {
    ++*reinterpret_cast<std::atomic<long>*>(context);
  }
}

// What every request shares: the WinHTTP sessions with their connections,
// one session per proxy (a proxy set on a request is ignored by Wine, one
// set on a session is honoured everywhere). Each request's thread holds it,
// so it outlives a transport whose requests abort_transfers() abandoned.
struct Session {
  // A request registered with the session, and closed at the end of its
  // scope unless abort_transfers() already closed it.
  struct OpenRequest {
    OpenRequest(Session& s, Handle h) : session(s), handle(std::move(h)) {}
    OpenRequest(const OpenRequest&) = delete;
    OpenRequest& operator=(const OpenRequest&) = delete;
    ~OpenRequest() { session.finish(std::move(handle)); }
    Session& session;
    Handle handle;
  };

  // The connection handle for the target's server through `proxy` ("host:port",
  // or "" for none), made on first use with its session.
  Result<HINTERNET> connection(const Target& target, const std::wstring& proxy);
  // An open request, registered so that abort_transfers() can close it.
  Result<Handle> open_request(const Target& target, const std::wstring& proxy, const std::wstring& method);
  // Closes the request unless abort_transfers() already did.
  void finish(Handle request);

  std::string authorization;  // "Bearer …"
  std::mutex mutex;
  std::map<std::wstring, Handle> sessions;     // by proxy
  std::map<std::wstring, Handle> connections;  // by proxy and "host:port"
  std::set<HINTERNET> open_requests;
  std::atomic<long> connections_opened{0};
  std::atomic<bool> aborted{false};
};

Result<HINTERNET> Session::connection(const Target& target, const std::wstring& proxy) {
  std::lock_guard lock(mutex);
  Handle& session = sessions[proxy];
  if (!session) {
    Handle made(proxy.empty() ? WinHttpOpen(L"plenda-sync", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0)
                              : WinHttpOpen(L"plenda-sync", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0));
    // No timeout: a request lasts as long as the server keeps it open.
    if (!made || !WinHttpSetTimeouts(made.get(), 0, 0, 0, 0) ||
        WinHttpSetStatusCallback(made.get(), on_status, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
      return fail(builder_error(last_reason()));
    }
    session = std::move(made);
  }
  Handle& handle = connections[proxy + L"|" + target.host + L":" + std::to_wstring(target.port)];
  if (!handle) handle.reset(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!handle) return fail(last_reason());
  return handle.get();
}

Result<Handle> Session::open_request(const Target& target, const std::wstring& proxy, const std::wstring& method) {
  auto connected = connection(target, proxy);
  if (!connected) return fail(std::move(connected.error()));
  HINTERNET connect = *connected;
  // The path is sent exactly as the caller encoded it.
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (target.secure ? WINHTTP_FLAG_SECURE : 0);
  Handle request(WinHttpOpenRequest(connect, method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return fail(last_reason());
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  auto counter = reinterpret_cast<DWORD_PTR>(&connections_opened);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
      !WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &counter, sizeof counter)) {
    return fail(last_reason());
  }
  std::lock_guard lock(mutex);
  if (aborted) return fail(kAborted);
  open_requests.insert(request.get());
  return request;
}

void Session::finish(Handle request) {
  std::lock_guard lock(mutex);
  if (open_requests.erase(request.get()) == 0) (void)request.release();  // closed by abort_transfers()
}

}  // namespace

struct HttpTransport::Client {
  std::shared_ptr<Session> session = std::make_shared<Session>();
};

HttpTransport::HttpTransport(std::string authorization) : client_(std::make_unique<Client>()) {
  client_->session->authorization = std::move(authorization);
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::abort_transfers() const {
  Session& session = *client_->session;
  std::lock_guard lock(session.mutex);
  session.aborted = true;
  for (HINTERNET request : session.open_requests) WinHttpCloseHandle(request);
  session.open_requests.clear();
}

long HttpTransport::connections_opened() const { return client_->session->connections_opened.load(); }

namespace {

// One request and the thread that performs it. The caller waits for the
// thread, or stops waiting once abort_transfers() is called: under Wine a
// closed request does not wake a blocked call, so the thread is left to end
// by itself. From then on it must not touch the caller's form, so the
// upload is copied out of it a chunk at a time, under the lock.
struct Work {
  std::mutex mutex;
  std::condition_variable changed;
  const MultipartForm* form = nullptr;  // null once the caller has gone
  // The caller's receiver of a streamed body; null once the caller has gone.
  const std::function<bool(std::string_view)>* on_body = nullptr;
  bool answered = false;                // the final answer's head came
  std::optional<Result<HttpResponse>> result;
};

// Where the request goes now, after any redirects.
struct Exchange {
  std::string url;
  Target target;
  const char* method;
  bool with_form;
  std::uint64_t form_size;
  std::string content_type;
};

Result<void> upload(HINTERNET request, Work& work, std::uint64_t size) {
  std::string chunk;
  for (std::uint64_t at = 0; at < size;) {
    {
      std::lock_guard lock(work.mutex);
      if (work.form == nullptr) return fail(kAborted);
      const MultipartForm& form = *work.form;
      const std::string_view pieces[] = {form.head, form.content, form.tail};
      std::uint64_t offset = at;
      chunk.clear();
      for (std::string_view piece : pieces) {
        if (offset >= piece.size()) {
          offset -= piece.size();
          continue;
        }
        const std::size_t n = std::min<std::size_t>(kChunk - chunk.size(), piece.size() - offset);
        chunk.append(piece.substr(static_cast<std::size_t>(offset), n));
        offset = 0;
        if (chunk.size() == kChunk) break;
      }
    }
    for (std::size_t sent = 0; sent < chunk.size();) {
      DWORD written = 0;
      if (!WinHttpWriteData(request, chunk.data() + sent, static_cast<DWORD>(chunk.size() - sent), &written)) {
        return fail(last_reason());
      }
      sent += written;
    }
    at += chunk.size();
  }
  return {};
}

Result<void> send(HINTERNET request, const Exchange& exchange, Work& work, const std::string& authorization,
                  bool with_authorization) {
  std::wstring headers;
  if (with_authorization) headers += L"Authorization: " + to_wide(authorization) + L"\r\n";
  DWORD total = static_cast<DWORD>(exchange.form_size);
  if (exchange.with_form) {
    headers += L"Content-Type: " + to_wide(exchange.content_type) + L"\r\n";
    if (exchange.form_size > 0xFFFFFFFFu) {
      // Beyond what the length argument holds: announced by hand.
      headers += L"Content-Length: " + std::to_wstring(exchange.form_size) + L"\r\n";
      total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    }
  }
  if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0)) {
    return fail(last_reason());
  }
  if (exchange.with_form) {
    if (auto sent = upload(request, work, exchange.form_size); !sent) return sent;
  }
  if (!WinHttpReceiveResponse(request, nullptr)) return fail(last_reason());
  return {};
}

// Reads the body to its end, keeping it only when `keep`; with `stream`,
// each piece goes to the caller's receiver as it arrives.
Result<void> read_body(HINTERNET request, bool keep, std::string& body, Work* stream = nullptr) {
  std::optional<std::uint64_t> announced;
  if (auto length = response_header(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX)) {
    announced = std::strtoull(length->c_str(), nullptr, 10);
    if (keep) {
      // Room for the announced body up front, so it is never copied as it
      // grows; an announcement the machine cannot hold just grows as data
      // arrives.
      try {
        body.reserve(static_cast<std::size_t>(*announced));
        advise_large_buffer(body.data(), body.capacity());
      } catch (const std::exception&) {
      }
    }
  }
  std::string scratch;
  std::string& into = keep ? body : scratch;
  std::uint64_t received = 0;
  for (;;) {
    const std::size_t old = into.size();
    try {
      into.resize(old + kChunk);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
    DWORD read = 0;
    const bool ok = WinHttpReadData(request, into.data() + old, kChunk, &read);
    into.resize(old + read);
    if (!ok) return fail(last_reason());
    if (read == 0) break;
    received += read;
    if (stream != nullptr) {
      std::lock_guard lock(stream->mutex);
      if (stream->on_body == nullptr) return fail(kAborted);
      if (!(*stream->on_body)(std::string_view(into.data() + old, read))) return fail("the receiver refused the body");
    }
    if (!keep) into.clear();
  }
  if (announced && received != *announced) return fail("the connection closed before the whole body came");
  return {};
}

// The request with its redirects, on the request's own thread.
Result<HttpResponse> run(Session& session, Work& work, const std::string& url, Exchange exchange, bool read_whole) {
  using OpenRequest = Session::OpenRequest;
  for (int redirects = 0;; ++redirects) {
    if (session.aborted) return fail(sending_error(url, kAborted));
    std::optional<ProxyServer> proxy;
    if (auto named = proxy_from_env(exchange.target.secure ? "https" : "http", exchange.target.host_utf8)) {
      auto parsed = parse_proxy(*named);
      if (!parsed) return fail(std::move(parsed.error()));
      proxy = std::move(*parsed);
    }
    auto opened = session.open_request(exchange.target, proxy ? proxy->host_port : L"", to_wide(exchange.method));
    if (!opened) {
      // A session that cannot be made is a builder error; anything else failed sending.
      if (opened.error().message() == "builder error") return fail(std::move(opened.error()));
      return fail(sending_error(url, opened.error().message()));
    }
    OpenRequest open{session, std::move(*opened)};
    HINTERNET http = open.handle.get();
    if (proxy) {
      if (auto used = use_proxy_credentials(http, *proxy); !used) return fail(std::move(used.error()));
    }
    // The token goes to the origin it was given for, never elsewhere.
    if (auto sent = send(http, exchange, work, session.authorization, same_origin(exchange.url, url)); !sent) {
      return fail(sending_error(url, session.aborted ? kAborted : sent.error().message()));
    }
    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(http, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    if (is_redirect_status(response.status)) {
      if (auto location = response_header(http, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX)) {
        std::string ignored;
        (void)read_body(http, false, ignored);  // so that the connection serves the next request
        if (redirects == kMaxRedirects) {
          return fail(sending_error(url, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
        }
        std::string next = resolve_location(exchange.url, *location);
        auto target = parse_target(next);
        if (!target) return fail(sending_error(url, "redirect to " + next + ": " + target.error().one_line()));
        if (redirect_becomes_get(response.status, exchange.method)) {
          exchange.method = "GET";
          exchange.with_form = false;
          exchange.form_size = 0;
        }
        exchange.url = std::move(next);
        exchange.target = std::move(*target);
        continue;
      }
    }
    if (is_failure_status(response.status)) return fail(status_error(response.status, url));
    {
      std::lock_guard lock(work.mutex);
      work.answered = true;
    }
    response.has_more = response_header(http, WINHTTP_QUERY_CUSTOM, L"X-Has-More");
    bool streamed;
    {
      std::lock_guard lock(work.mutex);
      streamed = work.on_body != nullptr;
    }
    auto body = read_body(http, read_whole && !streamed, response.body, streamed ? &work : nullptr);
    if (!body) return fail(body_error(session.aborted ? kAborted : body.error().message()));
    return response;
  }
}

}  // namespace

Result<HttpResponse> HttpTransport::perform(const HttpRequest& request) const {
  const std::shared_ptr<Session> session = client_->session;
  auto target = parse_target(request.url);
  if (!target) return fail(std::move(target.error()));
  if (session->aborted) return fail(sending_error(request.url, kAborted));

  Exchange exchange{request.url, std::move(*target), request.method, request.form != nullptr,
                    request.form ? request.form->size() : 0, request.form ? request.form->content_type : ""};
  auto work = std::make_shared<Work>();
  work->form = request.form;
  work->on_body = request.on_body ? &request.on_body : nullptr;
  std::thread thread([session, work, url = request.url, exchange = std::move(exchange), read = request.read_body] {
    auto result = run(*session, *work, url, exchange, read);
    std::lock_guard lock(work->mutex);
    work->result = std::move(result);
    work->changed.notify_all();
  });
  std::unique_lock lock(work->mutex);
  // abort_transfers() is seen within a tenth of a second.
  while (!work->result && !session->aborted) work->changed.wait_for(lock, std::chrono::milliseconds(100));
  if (work->result) {
    lock.unlock();
    thread.join();
    return std::move(*work->result);
  }
  work->form = nullptr;
  work->on_body = nullptr;
  const bool answered = work->answered;
  lock.unlock();
  thread.detach();
  if (answered) return fail(body_error(kAborted));
  return fail(sending_error(request.url, kAborted));
}

}  // namespace plenda
