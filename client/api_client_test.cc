// The client against the stand-in server over loopback.

#include "client/api_client.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/dev_server.h"
#include "testing/scoped_env.h"

#ifdef _WIN32
// The Windows test program runs under Wine and cannot link the server: the
// servers run natively, driven over loopback (scripts/test-windows).
#include "devserver/remote_dev_server.h"
#else
#include <unistd.h>

#include "testing/subprocess.h"
#endif

namespace plenda {
namespace {

#ifdef _WIN32
using TestServer = devserver::RemoteDevServer;
// WinHTTP's request ended by abort_transfers().
constexpr const char* kAbortedCause = "request aborted: the transport is stopping";
#else
using TestServer = devserver::DevServer;
// Cause text that the non-Windows transport reports for a transfer ended by abort_transfers().
constexpr const char* kAbortedCause = "Callback aborted";
#endif
using devserver::Fault;
using devserver::Route;

// Each test gets a freshly started server, so the request log and faults start empty.
class ApiClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  // The trailing "/" exercises the slash stripping in create. Each call builds a new client with
  // its own transport, so connection counts and aborts never carry from one call to the next.
  ApiClient client(const std::string& token = "dev-token") const {
    auto made = ApiClient::create(server_.url() + "/", token);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // The full URL as it appears inside error messages.
  std::string api(const std::string& rest) const { return server_.url() + "/api/v1/" + rest; }
  // Method and target of every logged request, in order, used to assert the exact sequence the
  // client sent.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Gives labels W0, W1, … and ids w0, w1, …
  void add_workspaces(int n) {
    for (int i = 0; i < n; ++i) server_.add_workspace("W" + std::to_string(i), "w" + std::to_string(i));
  }

  TestServer server_;
};

// Trailing slashes are stripped while any path is kept, and an empty address is accepted.
TEST(ApiClientConstructionTest, BaseUrlAndToken) {
  const std::pair<const char*, const char*> urls[] = {
      {"https://h", "https://h/api/v1"},   {"https://h/", "https://h/api/v1"},
      {"https://h//", "https://h/api/v1"}, {"https://h/p/", "https://h/p/api/v1"},
      {"", "/api/v1"},
  };
  for (const auto& [url, base] : urls) {
    auto client = ApiClient::create(url, "t");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), base);
  }
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL in "a\0b"; a plain char pointer would end the string at
  // it. LF, CR, NUL and DEL are each refused, while tab and non-ASCII bytes are allowed.
  for (const std::string_view bad : {"a\nb"sv, "a\rb"sv, "a\0b"sv, "a\x7F"sv}) {
    auto client = ApiClient::create("https://h", bad);
    ASSERT_FALSE(client) << bad;
    EXPECT_EQ(client.error().message(), "failed to parse header value");
  }
  EXPECT_TRUE(ApiClient::create("https://h", "a\tb"));
  EXPECT_TRUE(ApiClient::create("https://h", "jeton-\xC3\xA9t\xC3\xA9"));
}

TEST_F(ApiClientTest, ListingFetchesEveryPageInOrder) {
  // 1003 records at 1000 per page need exactly two requests: 1000 records, then 3.
  add_workspaces(1003);
  auto workspaces = client().list_workspaces();
  ASSERT_TRUE(workspaces) << workspaces.error().one_line();
  ASSERT_EQ(workspaces->size(), 1003u);
  EXPECT_EQ(workspaces->front().id, "w0");
  EXPECT_EQ(workspaces->back().label, "W1002");
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "GET /api/v1/documents/workspaces?per_page=1000&page=1",
                           "GET /api/v1/documents/workspaces?per_page=1000&page=2"}));
  // The token is checked on the first request, where it travels in the header and not the URL.
  const auto headers = server_.requests().front().headers;
  auto auth = headers.find("Authorization");
  ASSERT_NE(auth, headers.end());
  EXPECT_EQ(auth->second, "Bearer dev-token");
}

TEST_F(ApiClientTest, OnlyTheExactWordTrueAnnouncesMorePages) {
  add_workspaces(1003);
  // The fault sets the has-more header on page 1 only. Only "true " (trimmed to "true") leads to a
  // second request; every other value stops after one.
  for (const char* value : {"TRUE", "1", "True", "true ", "yes"}) {
    server_.clear_requests();
    server_.set_fault(Route::kWorkspaces, Fault{.has_more = value, .page = 1});
    auto workspaces = client().list_workspaces();
    ASSERT_TRUE(workspaces);
    // A trailing space is not part of a header's value, so "true " counts.
    EXPECT_EQ(targets().size(), std::string(value) == "true " ? 2u : 1u) << value;
  }
}

TEST_F(ApiClientTest, EmptyPageThatAnnouncesMoreIsFollowed) {
  add_workspaces(3);
  // Page 1 is replaced by an empty array that still announces more. Page 2 of three records is
  // empty at 1000 per page, so the result is empty after two requests.
  server_.set_fault(Route::kWorkspaces, Fault{.body = "[]", .has_more = "true", .page = 1});
  auto workspaces = client().list_workspaces();
  ASSERT_TRUE(workspaces);
  EXPECT_TRUE(workspaces->empty());  // page 2 of three records is empty
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(ApiClientTest, FailureOnALaterPageDropsEverything) {
  add_workspaces(1003);
  // Page 2 answers 401, so the 1000 records already read from page 1 are discarded. The error
  // names page 2's URL and has no causes.
  server_.set_fault(Route::kWorkspaces, Fault{.status = 401, .page = 2});
  auto workspaces = client().list_workspaces();
  ASSERT_FALSE(workspaces);
  EXPECT_EQ(workspaces.error().message(),
            "HTTP status client error (401 Unauthorized) for url (" +
                api("documents/workspaces?per_page=1000&page=2") + ")");
  EXPECT_TRUE(workspaces.error().causes().empty());
}

TEST_F(ApiClientTest, FiltersComeFirstAndArriveIntact) {
  // Reserved characters in the filter values must survive the query encoding: space becomes "+",
  // "&" becomes "%26", "=" becomes "%3D", "/" becomes "%2F" and "?" becomes "%3F".
  const std::string workspace = "w 1&x=y";
  const std::string folder = "f/2?";
  server_.add_document(workspace, folder, "a.txt", "A", "d1");
  server_.add_document(workspace, std::nullopt, "b.txt", "B", "d2");
  auto documents = client().list_documents(workspace, folder);
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ(documents->front().id, "d1");
  // The two folder listings are called only for their request targets, which show a missing filter
  // is left out entirely.
  auto folders_any = client().list_folders(std::nullopt, std::nullopt);
  auto folders_in = client().list_folders(std::nullopt, "F");
  auto top = client().list_documents(workspace, std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 1u);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "GET /api/v1/documents/documents?workspace_id=w+1%26x%3Dy&documents_folder_id=f%2F2%3F&per_page=1000&page=1",
                "GET /api/v1/documents/folders?per_page=1000&page=1",
                "GET /api/v1/documents/folders?documents_folder_id=F&per_page=1000&page=1",
                "GET /api/v1/documents/documents?workspace_id=w+1%26x%3Dy&per_page=1000&page=1"}));
}

TEST_F(ApiClientTest, StatusAndDecodeErrors) {
  server_.add_document("w", std::nullopt, "a", "A", "d1");
  // An unknown id gives the 404 status phrasing with the blob URL.
  auto missing = client().download_document("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "HTTP status client error (404 Not Found) for url (" + api("documents/documents/nope/blob") + ")");

  server_.set_fault(Route::kBlob, Fault{.status = 503});
  auto unavailable = client().download_document("d1");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "HTTP status server error (503 Service Unavailable) for url (" +
                                               api("documents/documents/d1/blob") + ")");

  // An empty listing body yields the reader's own message appended to the decode error.
  server_.set_fault(Route::kFolders, Fault{.body = ""});
  auto empty = client().list_folders("w", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().one_line(),
            "error decoding response body: EOF while parsing a value at line 1 column 0");

  // A size sent as a string instead of a number fails decoding, and the reader's message with its
  // position becomes the single cause.
  server_.set_fault(Route::kDocuments, Fault{.body = R"([{"id":"1","name":"n","size":"3"}])"});
  auto bad = client().list_documents("w", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().causes(),
            std::vector<std::string>{"invalid type: string \"3\", expected i64 at line 1 column 30"});
}

TEST_F(ApiClientTest, BodyCutShortIsABodyError) {
  server_.add_document("w", std::nullopt, "a", std::string(100000, 'x'), "d1");
  // The server stops after 1000 of 100000 bytes. This surfaces as a body error with exactly one
  // cause, not as a truncated success.
  server_.set_fault(Route::kBlob, Fault{.cut_after = 1000});
  auto content = client().download_document("d1");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message(), "request or response body error");
  EXPECT_EQ(content.error().causes().size(), 1u);
}

TEST(ApiClientUnreachableTest, SendingAndBuildingFailures) {
  // Port 1 on loopback: nothing listens there.
  auto client = ApiClient::create("http://127.0.0.1:1", "t");
  ASSERT_TRUE(client);
  auto workspaces = client->list_workspaces();
  ASSERT_FALSE(workspaces);
  EXPECT_EQ(workspaces.error().message(),
            "error sending request for url (http://127.0.0.1:1/api/v1/documents/workspaces?per_page=1000&page=1)");
  EXPECT_EQ(workspaces.error().causes().size(), 1u);

  // An empty address, an address without a scheme, and an ftp address all pass create. Each fails
  // only when a request is built.
  for (const char* url : {"", "plenda.example", "ftp://127.0.0.1:1"}) {
    auto unusable = ApiClient::create(url, "t");
    ASSERT_TRUE(unusable);
    auto listing = unusable->list_workspaces();
    ASSERT_FALSE(listing) << url;
    EXPECT_EQ(listing.error().message(), "builder error") << url;
  }
}

TEST_F(ApiClientTest, DownloadsExactBytesUnderAnyId) {
  // The content includes a zero byte and 0xFF, which must come back byte for byte.
  const std::string bytes("\0\x01\xFFz", 4);
  server_.add_document("w", std::nullopt, "a", bytes, "a/b?c#d %e");
  // An empty document must download as an empty string, not an error. Its id ".." must reach the
  // server encoded, not resolved as a parent path.
  server_.add_document("w", std::nullopt, "empty", "", "..");
  auto content = client().download_document("a/b?c#d %e");
  ASSERT_TRUE(content) << content.error().one_line();
  EXPECT_EQ(*content, bytes);
  auto empty = client().download_document("..");
  ASSERT_TRUE(empty) << empty.error().one_line();
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/documents/documents/a%2Fb%3Fc%23d%20%25e/blob",
                                                 "GET /api/v1/documents/documents/%2E%2E/blob"}));
}

// Gives an empty string when the header is absent.
std::string header(const devserver::LoggedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// The boundary the client chose, from the request's content type.
std::string boundary_of(const devserver::LoggedRequest& r) {
  const std::string type = header(r, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind with position 0 is a starts-with check.
  EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
  return type.substr(prefix.size());
}

TEST_F(ApiClientTest, CreationSendsTheFormByteForByte) {
  // A file name with non-ASCII bytes and double quotes checks how the filename parameter is
  // escaped.
  auto created = client().create_document("bonjour", "w1", "\xC3\xA9t\xC3\xA9 \"v2\".txt", "text/plain",
                                          std::nullopt);
  ASSERT_TRUE(created) << created.error().one_line();
  auto in_folder = client().create_document("%PDF", "w1", "r.pdf", "application/pdf", "f 7");
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(server_.document(in_folder->id)->folder_id, "f 7");
  EXPECT_EQ(server_.document(created->id)->content, "bonjour");
  EXPECT_EQ(created->name, "\xC3\xA9t\xC3\xA9 \"v2\".txt");

  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "POST /api/v1/documents/documents");
  const std::string b = boundary_of(log[0]);
  // The exact body shows the field order, CRLF line ends, backslash-escaped quotes, and the
  // closing "--" after the last boundary.
  EXPECT_EQ(log[0].body,
            "--" + b + "\r\nContent-Disposition: form-data; name=\"workspace_id\"\r\n\r\nw1\r\n" +
            "--" + b + "\r\nContent-Disposition: form-data; name=\"auto_classify\"\r\n\r\nfalse\r\n" +
            "--" + b + "\r\nContent-Disposition: form-data; name=\"uploaded_file\"; "
                       "filename=\"\xC3\xA9t\xC3\xA9 \\\"v2\\\".txt\"\r\nContent-Type: text/plain\r\n\r\nbonjour\r\n" +
            "--" + b + "--\r\n");
  EXPECT_EQ(header(log[0], "Content-Length"), std::to_string(log[0].body.size()));
  const std::string b2 = boundary_of(log[1]);
  // Consecutive uploads use different boundaries.
  EXPECT_NE(b, b2);
  // In the second upload the folder field follows the file part, just before the closing boundary.
  EXPECT_NE(log[1].body.find("filename=\"r.pdf\"\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--" + b2 +
                             "\r\nContent-Disposition: form-data; name=\"documents_folder_id\"\r\n\r\nf 7\r\n--" +
                             b2 + "--\r\n"),
            std::string::npos)
      << log[1].body;
}

TEST_F(ApiClientTest, CreationAnswers) {
  // An empty answer to a creation fails decoding with no position text in the message.
  server_.set_fault(Route::kCreate, Fault{.body = ""});
  auto empty = client().create_document("x", "w", "a.txt", "text/plain", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "error decoding response body");

  // Clearing the log first shows that the content type "pdf" is refused before any request reaches
  // the server.
  server_.clear_requests();
  auto invalid = client().create_document("x", "w", "a.txt", "pdf", std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "builder error");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiClientTest, UpdateSendsOneFieldAndIgnoresTheAnswer) {
  server_.add_document("w", std::nullopt, "a.md", "old", "d 1");
  ASSERT_TRUE(client().update_document("new", "d 1", "a.md", "text/markdown"));
  EXPECT_EQ(server_.document("d 1")->content, "new");
  // A 200 answer whose body is not JSON is still a success, because the update never reads the
  // body.
  server_.set_fault(Route::kUpdate, Fault{.status = 200, .body = "not json at all"});
  ASSERT_TRUE(client().update_document("newer", "d 1", "a.md", "text/markdown"));

  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  // In the path a space is encoded as "%20", unlike the "+" used in queries.
  EXPECT_EQ(log[0].method + " " + log[0].target, "PATCH /api/v1/documents/documents/d%201");
  const std::string b = boundary_of(log[0]);
  EXPECT_EQ(log[0].body, "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"uploaded_file\"; filename=\"a.md\"\r\n"
                             "Content-Type: text/markdown\r\n\r\nnew\r\n--" + b + "--\r\n");

  // A refusing status still fails the update and names its URL.
  server_.set_fault(Route::kUpdate, Fault{.status = 409});
  auto refused = client().update_document("x", "d 1", "a.md", "text/markdown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "HTTP status client error (409 Conflict) for url (" + api("documents/documents/d%201") + ")");
}

// A redirect that keeps the method sends the whole body again.
TEST_F(ApiClientTest, UploadsFollowRedirectsThatKeepTheMethod) {
  server_.add_document("w", std::nullopt, "a.md", "old", "d1");
  for (int status : {307, 308}) {
    // With times = 1 only the first attempt is redirected, so each call makes two requests. Two
    // statuses times two calls makes the 8 logged requests.
    server_.set_fault(Route::kCreate, Fault{.status = status, .redirect_to = server_.url(), .times = 1});
    auto created = client().create_document("contenu " + std::to_string(status), "w", "n.txt", "text/plain",
                                             std::nullopt);
    ASSERT_TRUE(created) << created.error().report();
    EXPECT_EQ(server_.document(created->id)->content, "contenu " + std::to_string(status));
    server_.set_fault(Route::kUpdate, Fault{.status = status, .redirect_to = server_.url(), .times = 1});
    ASSERT_TRUE(client().update_document("v" + std::to_string(status), "d1", "a.md", "text/markdown"));
    EXPECT_EQ(server_.document("d1")->content, "v" + std::to_string(status));
  }
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 8u);
  // The pairs (0,1), (2,3), … are each an original request and its redirected copy. Equal bodies,
  // boundary included, show that the same form is sent again.
  for (std::size_t i = 0; i < log.size(); i += 2) EXPECT_EQ(log[i].body, log[i + 1].body);
}

TEST_F(ApiClientTest, RedirectToAnotherPortDoesNotCarryTheToken) {
  TestServer other;
  ASSERT_TRUE(other.start());
  other.add_workspace("Ailleurs", "w9");
  // The redirect goes to another port on the same host.
  server_.set_fault(Route::kWorkspaces, Fault{.redirect_to = other.url()});
  auto workspaces = client().list_workspaces();
  // The other server wants the token too and did not get it.
  ASSERT_FALSE(workspaces);
  // The error names the original URL, although the 401 came from the other server.
  EXPECT_EQ(workspaces.error().message(), "HTTP status client error (401 Unauthorized) for url (" +
                                              api("documents/workspaces?per_page=1000&page=1") + ")");
  const auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/documents/workspaces?per_page=1000&page=1");
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

using testing_support::ScopedEnv;

TEST_F(ApiClientTest, ProxyVariablesAreHonouredInEitherCase) {
  TestServer proxy;
  ASSERT_TRUE(proxy.start());
  const std::string proxy_url = proxy.url();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    proxy.clear_requests();
    // Every proxy variable, in both cases, and REQUEST_METHOD are cleared, so only the one set in
    // this round can count. ScopedEnv restores them when the round ends.
    ScopedEnv env{{"HTTP_PROXY", nullptr}, {"http_proxy", nullptr}, {"ALL_PROXY", nullptr},
                  {"all_proxy", nullptr},  {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                  {"REQUEST_METHOD", nullptr}};
    env.set(name, proxy_url);
    (void)client().list_workspaces();
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u) << name;
#ifdef _WIN32
    // Windows sends a proxy the absolute URL too; Wine sends only the path.
    EXPECT_TRUE(seen[0].target == api("documents/workspaces?per_page=1000&page=1") ||
                seen[0].target == "/api/v1/documents/workspaces?per_page=1000&page=1")
        << name << " " << seen[0].target;
#else
    // A proxy is sent the absolute URL.
    EXPECT_EQ(seen[0].target, api("documents/workspaces?per_page=1000&page=1")) << name;
#endif
  }
  proxy.clear_requests();
  // NO_PROXY naming the loopback address makes the request bypass the proxy: the listing succeeds
  // and the proxy logs nothing.
  ScopedEnv bypass{{"HTTP_PROXY", proxy_url.c_str()}, {"NO_PROXY", "127.0.0.1"}, {"http_proxy", nullptr},
                   {"no_proxy", nullptr}};
  ASSERT_TRUE(client().list_workspaces());
  EXPECT_TRUE(proxy.requests().empty());
}

// A stopping run ends requests that a server never answers, and sends no more.
TEST_F(ApiClientTest, AbortedRequestsEndAndLaterOnesFail) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  // Both routes hold their answers for ten minutes, so the two requests stay in flight until the
  // abort.
  server_.set_fault(Route::kBlob, Fault{.delay = std::chrono::minutes(10)});
  server_.set_fault(Route::kWorkspaces, Fault{.delay = std::chrono::minutes(10)});
  // One client is shared by both threads. Both results start as failures so a thread that never
  // assigns cannot pass.
  const ApiClient shared = client();
  Result<std::string> download = fail("not yet");
  Result<std::vector<Workspace>> listing = fail("not yet");
  std::thread downloader([&] { download = shared.download_document("d1"); });
  std::thread lister([&] { listing = shared.list_workspaces(); });
  while (server_.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The abort comes only after the server has logged both requests, so it ends transfers that are
  // under way rather than ones not yet sent.
  shared.abort_requests();
  downloader.join();
  lister.join();
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().one_line(), "error sending request for url (" + api("documents/documents/d1/blob") +
                                             "): " + kAbortedCause);
  ASSERT_FALSE(listing);
  // With faults cleared the server would answer normally. The update must still fail without
  // sending anything, and the document keeps its old content.
  server_.clear_faults();
  const std::size_t sent = server_.requests().size();
  EXPECT_FALSE(shared.update_document("x", "d1", "a.txt", "text/plain"));
  EXPECT_EQ(server_.requests().size(), sent);
  EXPECT_EQ(server_.document("d1")->content, "A");
}

TEST_F(ApiClientTest, ManyThreadsShareOneClientAndItsConnections) {
  for (int i = 0; i < 8; ++i) {
    // Document i has 10000 + i bytes of one letter, so any mix-up between responses changes the
    // length or the letters.
    server_.add_document("w", std::nullopt, "d" + std::to_string(i), std::string(10000 + i, char('a' + i)),
                         "d" + std::to_string(i));
  }
  const ApiClient shared = client();
  constexpr int kThreads = 16, kRounds = 25;
  // The counter is atomic because all 16 threads may increment it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Threads start at different documents. For example, thread 3 in round 6 fetches d1 and
        // expects 10001 'b' characters.
        const int i = (t + r) % 8;
        auto content = shared.download_document("d" + std::to_string(i));
        if (!content || *content != std::string(10000 + i, char('a' + i))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 × 25 = 400 requests, each answered once.
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kThreads * kRounds));
  // Connections are kept and reused: never more than one per concurrent request.
  EXPECT_LE(shared.connections_opened(), kThreads);
}

}  // namespace
}  // namespace plenda

namespace plenda {
namespace {

// A server whose certificate no public authority signed is refused: the
// client checks certificates.
TEST(ApiClientTlsTest, UntrustedCertificateIsASendingError) {
#ifdef _WIN32
  // The remote server makes a self-signed certificate of its own.
  TestServer server({.cert_path = "self-signed", .key_path = "self-signed"});
#else
  // The process id in the file names keeps concurrent runs from overwriting each other's key and
  // certificate.
  const std::string dir = testing::TempDir() + "tls_" + std::to_string(::getpid());
  const auto made = testing_support::run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + ".key", "-out",
       dir + ".crt", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  TestServer server({.cert_path = dir + ".crt", .key_path = dir + ".key"});
#endif
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.url().rfind("https://", 0), 0u);
  // The server's real token is used, so the failure cannot come from authorization.
  auto client = ApiClient::create(server.url(), server.token());
  ASSERT_TRUE(client);
  auto workspaces = client->list_workspaces();
  ASSERT_FALSE(workspaces);
  EXPECT_EQ(workspaces.error().message(),
            "error sending request for url (" + server.url() + "/api/v1/documents/workspaces?per_page=1000&page=1)");
  ASSERT_EQ(workspaces.error().causes().size(), 1u);
  // The single cause must mention the certificate, which tells a TLS refusal apart from other
  // sending errors.
  EXPECT_NE(workspaces.error().causes()[0].find("certificate"), std::string::npos) << workspaces.error().causes()[0];
  EXPECT_TRUE(server.requests().empty());  // nothing reached the server, the token least of all
}

}  // namespace
}  // namespace plenda
