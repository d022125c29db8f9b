/*
 * Runs an in-memory HTTP or HTTPS server for the documents API. Workspaces, folders and documents
 * live in vectors inside Impl; every request is logged with its raw body, then checked against a
 * bearer token, and handle routes it by method and path to listings, blob downloads, PATCH updates
 * or POST creations. Answers routed through answer() can be altered by a Fault set per Route,
 * which may delay, redirect, replace status or body, pause mid-body or cut the connection. One
 * mutex guards records, faults and log, so tests can seed and inspect while requests are served; a
 * separate stop mutex and condition variable let stop() wake paused answers.
 */
#include "devserver/dev_server.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace plenda::devserver {

namespace {

// Every handled path must start with this prefix; others get 404, after the token check.
constexpr std::string_view kApi = "/api/v1/documents/";
// Set by the pre-routing handler in start() to keep a multipart Content-Type that was swapped out;
// handle reads it back and keeps it out of the log.
constexpr const char* kFormTypeHeader = "X-Devserver-Form-Type";

struct Workspace {
  std::string id, label;
};
struct Folder {
  std::string id, name, workspace_id;
  std::optional<std::string> parent;
};
// content is shared and const so a download in flight keeps the old bytes while an update swaps in
// new ones; announced_size, when set, replaces the real size in listings; updates counts stored
// uploads.
struct Document {
  std::string id, name, workspace_id;
  std::optional<std::string> folder;
  std::shared_ptr<const std::string> content;
  std::optional<std::int64_t> announced_size;
  int updates = 0;
};

// One multipart part: its name, its filename parameter if it has one, and its raw bytes.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string data;
};

// Returns -1 for a non-hex character, which percent_decode uses to keep a malformed escape as
// literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// plus_is_space is true for query strings and false for path ids. A '%' not followed by two hex
// digits is copied unchanged, so "100%" decodes to "100%".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and then the first '='; a key without '=' maps to "", and a repeated key keeps its
// last value: "a=1&b&a=2" gives a="2", b="".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[percent_decode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

// A small multipart/form-data reader: the raw body must also be logged as
// sent, which the HTTP library's own parser does not allow.
std::optional<std::vector<FormPart>> parse_form(std::string_view content_type, std::string_view body) {
  const std::size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  // Each part is introduced by "--" and the boundary taken from the header.
  const std::string delimiter = "--" + std::string(content_type.substr(at + 9));
  std::vector<FormPart> parts;
  std::size_t pos = body.find(delimiter);
  // The body must open with the delimiter; text before it, or no delimiter at all, rejects the
  // form.
  if (pos != 0) return std::nullopt;
  for (;;) {
    pos += delimiter.size();
    // "--" right after a delimiter closes the form and returns the parts read so far.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delimiter, pos);
    // A part needs the blank line ending its headers before the next CRLF and delimiter; its data
    // is what lies between.
    if (headers_end == std::string_view::npos || next == std::string_view::npos || headers_end > next) {
      return std::nullopt;
    }
    FormPart part;
    const std::string_view headers = body.substr(pos, headers_end - pos);
    // Reads a quoted header parameter up to its closing quote, taking the character after a
    // backslash literally; a missing parameter gives nullopt.
    auto param = [&](std::string_view key) -> std::optional<std::string> {
      const std::size_t k = headers.find(key);
      if (k == std::string_view::npos) return std::nullopt;
      std::string value;
      for (std::size_t i = k + key.size(); i < headers.size() && headers[i] != '"'; ++i) {
        if (headers[i] == '\\' && i + 1 < headers.size()) ++i;
        value += headers[i];
      }
      return value;
    };
    part.name = param("; name=\"").value_or("");
    part.file_name = param("; filename=\"");
    part.data = std::string(body.substr(headers_end + 4, next - headers_end - 4));
    parts.push_back(std::move(part));
    // Skips the CRLF so pos lands on the next delimiter, as the loop top expects.
    pos = next + 2;
  }
}

// Wraps a rapidjson writer over its own buffer: operator* exposes the writer for structure calls,
// and field writes a key with a string, or null for an empty optional. buffer_ is declared before
// writer_ because the writer is built on it.
class JsonWriter {
 public:
  JsonWriter() : writer_(buffer_) {}
  rapidjson::Writer<rapidjson::StringBuffer>& operator*() { return writer_; }
  void field(const char* key, const std::string& value) {
    writer_.Key(key);
    writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
  void field(const char* key, const std::optional<std::string>& value) {
    writer_.Key(key);
    if (value) {
      writer_.String(value->data(), static_cast<rapidjson::SizeType>(value->size()));
    } else {
      writer_.Null();
    }
  }
  std::string text() const { return std::string(buffer_.GetString(), buffer_.GetSize()); }

 private:
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// Writes one document as a JSON object; size is the announced size when one is set, otherwise the
// stored content's length, and updated_at is a fixed string.
void write_document(JsonWriter& json, const Document& d) {
  (*json).StartObject();
  json.field("id", d.id);
  json.field("name", d.name);
  json.field("documents_folder_id", d.folder);
  json.field("workspace_id", std::optional<std::string>(d.workspace_id));
  json.field("updated_at", std::optional<std::string>("2026-12-01T09:00:00Z"));
  (*json).Key("size");
  (*json).Int64(d.announced_size.value_or(static_cast<std::int64_t>(d.content->size())));
  (*json).EndObject();
}

}  // namespace

struct DevServer::Impl {
  std::unique_ptr<httplib::Server> http;
  mutable std::mutex mutex;
  std::vector<Workspace> workspaces;
  std::vector<Folder> folders;
  std::vector<Document> documents;
  // Maps a document id to its position in documents; positions stay valid because documents is
  // only appended to.
  std::map<std::string, std::size_t> document_index;
  // At most one Fault per Route; set_fault replaces an earlier one.
  std::map<Route, Fault> faults;
  std::vector<LoggedRequest> log;
  std::mt19937_64 random{std::random_device{}()};
  // Records per listing page; the constructor turns an option of 0 into 1000.
  std::size_t page_size = 1000;
  std::string token;
  // Set while the server stops: delayed answers give up at once.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Waits `delay`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex);
    // wait_for with a predicate returns true once stopping is set, so the result is negated: true
    // means the whole delay passed.
    return !stop_cv.wait_for(lock, delay, [this] { return stopping; });
  }

  // Gives ids like the prefix, '_' and eight lower-case hex digits from the low 32 bits of the
  // shared generator; callers hold mutex.
  std::string new_id(const char* prefix) {
    char text[32];
    std::snprintf(text, sizeof text, "%s_%08llx", prefix,
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFull));
    return text;
  }

  // Takes the fault of `route` for this request, counting it down.
  std::optional<Fault> take_fault(Route route, std::uint32_t page) {
    // Caller holds mutex. A fault tied to a page matches only that page; a count of 0 means spent,
    // a positive count is decremented, and a negative one never is, so it applies to every
    // matching request. The copy returned lets answer use it after unlocking.
    auto it = faults.find(route);
    if (it == faults.end()) return std::nullopt;
    Fault& fault = it->second;
    if (fault.page && *fault.page != page) return std::nullopt;
    if (fault.times == 0) return std::nullopt;
    if (fault.times > 0) --fault.times;
    return fault;
  }

  // Unlike take_fault, ignores the page and consumes nothing; the caller must hold mutex.
  bool has_fault(Route route) const {
    auto it = faults.find(route);
    return it != faults.end() && it->second.times != 0;
  }
  // Whether the next answer on `route` is a refusal or a redirect: nothing
  // is stored then.
  bool refuses(Route route) const {
    // Locks mutex itself, so callers must not hold it.
    std::lock_guard lock(mutex);
    if (!has_fault(route)) return false;
    const Fault& fault = faults.at(route);
    return fault.status >= 400 || !fault.redirect_to.empty();
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void answer(Route route, std::uint32_t page, httplib::Response& res, int status, std::string body,
              std::optional<std::string> has_more, const std::string& target);
  template <typename Record, typename Write>
  std::string page_of(const std::vector<const Record*>& records, std::uint32_t page, bool& more,
                      Write write);
};

template <typename Record, typename Write>
std::string DevServer::Impl::page_of(const std::vector<const Record*>& records, std::uint32_t page,
                                     bool& more, Write write) {
  JsonWriter json;
  (*json).StartArray();
  // Pages count from 1, and page 0 reads as page 1. With 1000 per page and 2500 records, page 2
  // covers indexes 1000 to 1999 and sets more; page 3 covers 2000 to 2499 and clears it.
  const std::size_t first = (page == 0 ? 0 : page - 1) * page_size;
  for (std::size_t i = first; i < records.size() && i < first + page_size; ++i) write(json, *records[i]);
  (*json).EndArray();
  more = first + page_size < records.size();
  return json.text();
}

void DevServer::Impl::answer(Route route, std::uint32_t page, httplib::Response& res, int status,
                             std::string body, std::optional<std::string> has_more,
                             const std::string& target) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex);
    // The fault is taken under mutex but acted on after release, so a delay does not block other
    // requests.
    fault = take_fault(route, page);
  }
  if (fault) {
    // If stop() interrupts the delay, a one-byte length is announced and the provider fails at
    // once, so the client sees a broken answer.
    if (fault->delay.count() > 0 && !pause(fault->delay)) {
      // Gone while the client waited: the answer breaks off before its body.
      res.set_content_provider(1, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (!fault->redirect_to.empty()) {
      // A redirect uses the fault's status, or 302 when it sets none, and appends the request's
      // path and query to redirect_to so the same resource is asked for there.
      res.status = fault->status != 0 ? fault->status : 302;
      res.set_header("Location", fault->redirect_to + target);
      return;
    }
    if (fault->status != 0) status = fault->status;
    if (fault->body) body = *fault->body;
    // An empty has_more string in the fault drops the X-Has-More header; any other value replaces
    // it.
    if (fault->has_more) has_more = fault->has_more->empty() ? std::nullopt : fault->has_more;
  }
  res.status = status;
  if (has_more) res.set_header("X-Has-More", *has_more);
  if (fault && fault->hold_after) {
    const std::size_t held_at = std::min(*fault->hold_after, body.size());
    const auto hold = fault->hold;
    auto shared = std::make_shared<std::string>(std::move(body));
    auto held = std::make_shared<bool>(false);
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [this, shared, held_at, hold, held](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
                               // Sends up to held_at, pauses once there, then sends the rest, at
                               // most 1 MiB per call: with a 10-byte body and hold_after 4, the
                               // first call writes bytes 0 to 3 and the next waits before writing
                               // bytes 4 to 9.
                               if (offset >= held_at && !*held) {
                                 *held = true;
                                 if (!pause(hold)) return false;  // gone meanwhile: break off
                               }
                               const std::size_t end = offset < held_at ? held_at : shared->size();
                               sink.write(shared->data() + offset, std::min<std::size_t>({length, end - offset, 1 << 20}));
                               return true;
                             });
    return;
  }
  if (fault && fault->cut_after) {
    const std::size_t cut = std::min(*fault->cut_after, body.size());
    // announce lets the header promise more bytes than exist; the provider writes the first cut
    // bytes and returns false, so the connection closes short of the announced length.
    const std::uint64_t announced = fault->announce.value_or(body.size());
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(static_cast<std::size_t>(announced), "application/json",
                             [shared, cut](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(shared->data(), cut);
                               return false;  // closes the connection mid-body
                             });
    return;
  }
  // A 204 carries no body, even one a fault supplied.
  if (status != 204) res.set_content(std::move(body), "application/json");
}

void DevServer::Impl::handle(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  // Every request is logged, body included, before the token check, so refused requests show up in
  // requests() too.
  LoggedRequest logged{req.method, req.target, {}, {}};
  std::string content_type = req.get_header_value("Content-Type");
  // A multipart request arrives with its type swapped by the pre-routing handler; the saved type
  // is restored here and logged as Content-Type, while the helper header is left out of the log.
  if (req.has_header(kFormTypeHeader)) content_type = req.get_header_value(kFormTypeHeader);
  for (const auto& [name, value] : req.headers) {
    if (name == kFormTypeHeader) continue;
    logged.headers.emplace(name, name == "Content-Type" ? content_type : value);
  }
  if (reader != nullptr) {
    (*reader)([&](const char* data, std::size_t length) {
      logged.body.append(data, length);
      return true;
    });
  }
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const auto query = parse_query(path.size() < target.size() ? target.substr(path.size() + 1) : "");
  // Copied because logged is moved into the log next.
  const std::string body = logged.body;
  {
    std::lock_guard lock(mutex);
    log.push_back(std::move(logged));
  }
  if (req.get_header_value("Authorization") != "Bearer " + token) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
    return;
  }
  if (path.substr(0, kApi.size()) != kApi) {
    res.status = 404;
    return;
  }
  const std::string_view rest = path.substr(kApi.size());
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // page defaults to 1; strtoul gives 0 for non-numeric text, which page_of reads as page 1.
  const std::uint32_t page = static_cast<std::uint32_t>(std::strtoul(get("page").value_or("1").c_str(), nullptr, 10));
  const auto workspace = get("workspace_id");
  const auto folder = get("documents_folder_id");
  bool more = false;
  std::string out;
  // Kept for answer, which appends it to redirect targets.
  const std::string target_text(target);

  if (req.method == "GET" && rest == "workspaces") {
    std::unique_lock lock(mutex);
    std::vector<const Workspace*> matching;
    for (const auto& w : workspaces) matching.push_back(&w);
    out = page_of(matching, page, more, [](JsonWriter& json, const Workspace& w) {
      (*json).StartObject();
      json.field("id", w.id);
      json.field("label", w.label);
      (*json).EndObject();
    });
    // Unlocked before answer, which takes mutex itself and may wait out a delay.
    lock.unlock();
    return answer(Route::kWorkspaces, page, res, 200, out, more ? std::optional<std::string>("true") : std::nullopt, target_text);
  }
  if (req.method == "GET" && rest == "folders") {
    std::unique_lock lock(mutex);
    std::vector<const Folder*> matching;
    // A folder matches when workspace_id is absent or equal and its parent equals
    // documents_folder_id exactly, so without that parameter only folders with no parent match.
    for (const auto& f : folders) {
      if ((!workspace || f.workspace_id == *workspace) && f.parent == folder) matching.push_back(&f);
    }
    out = page_of(matching, page, more, [](JsonWriter& json, const Folder& f) {
      (*json).StartObject();
      json.field("id", f.id);
      json.field("name", f.name);
      json.field("documents_folder_id", f.parent);
      json.field("workspace_id", std::optional<std::string>(f.workspace_id));
      (*json).EndObject();
    });
    lock.unlock();
    return answer(Route::kFolders, page, res, 200, out, more ? std::optional<std::string>("true") : std::nullopt, target_text);
  }
  if (req.method == "GET" && rest == "documents") {
    std::unique_lock lock(mutex);
    std::vector<const Document*> matching;
    for (const auto& d : documents) {
      // Same rule as folders, applied to the document's folder.
      if ((!workspace || d.workspace_id == *workspace) && d.folder == folder) matching.push_back(&d);
    }
    out = page_of(matching, page, more, write_document);
    lock.unlock();
    return answer(Route::kDocuments, page, res, 200, out, more ? std::optional<std::string>("true") : std::nullopt, target_text);
  }
  constexpr std::string_view kDocs = "documents/";
  if (rest.substr(0, kDocs.size()) == kDocs) {
    std::string_view segment = rest.substr(kDocs.size());
    // A trailing "/blob" selects the download; the rest must hold no '/' and is percent-decoded,
    // with '+' kept, to give the id.
    const bool blob = segment.size() > 5 && segment.substr(segment.size() - 5) == "/blob";
    if (blob) segment.remove_suffix(5);
    if (segment.find('/') == std::string_view::npos) {
      const std::string id = percent_decode(segment, false);
      std::unique_lock lock(mutex);
      auto it = document_index.find(id);
      if (it == document_index.end()) {
        lock.unlock();
        // An unknown id answers 404 through the route's fault, so a fault on that route also
        // applies to a miss.
        return answer(blob ? Route::kBlob : Route::kUpdate, 0, res, 404, R"({"error":"not found"})", std::nullopt, target_text);
      }
      Document& d = documents[it->second];
      if (blob && req.method == "GET") {
        // The shared_ptr keeps these bytes alive after unlocking even if an update replaces the
        // content.
        auto content = d.content;
        const bool faulty = has_fault(Route::kBlob);
        lock.unlock();
        // A fault needs answer(), which takes the body as a string, so only then is the content
        // copied.
        if (faulty) return answer(Route::kBlob, 0, res, 200, *content, std::nullopt, target_text);
        res.status = 200;
        if (content->empty()) {
          res.set_content("", "application/octet-stream");
          return;
        }
        // Served straight from the stored bytes: a large document is never copied.
        res.set_content_provider(
            content->size(), "application/octet-stream",
            [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              // Writes from the requested offset, at most 1 MiB per call; the library calls again
              // until the length is reached.
              sink.write(content->data() + offset, std::min<std::size_t>(length, 1 << 20));
              return true;
            });
        return;
      }
      if (!blob && req.method == "PATCH") {
        lock.unlock();
        // When the next update answer is a refusal or redirect, the form is not parsed and nothing
        // is stored; answer then gives the fault's status or redirect.
        if (refuses(Route::kUpdate)) return answer(Route::kUpdate, 0, res, 204, "", std::nullopt, target_text);
        auto parts = parse_form(content_type, body);
        if (!parts) return answer(Route::kUpdate, 0, res, 400, R"({"error":"bad form"})", std::nullopt, target_text);
        for (auto& part : *parts) {
          // Only the uploaded_file part changes the document; a form without one still answers 204
          // and changes nothing.
          if (part.name != "uploaded_file") continue;
          std::lock_guard relock(mutex);
          // Looked up again under the lock: a POST can append to documents while the lock is free
          // and move the vector's elements, leaving the earlier reference stale.
          Document& doc = documents[document_index.at(id)];
          if (part.file_name) doc.name = *part.file_name;
          doc.content = std::make_shared<const std::string>(std::move(part.data));
          // A new upload drops any announced size, so listings report the real length.
          doc.announced_size.reset();
          ++doc.updates;
        }
        return answer(Route::kUpdate, 0, res, 204, "", std::nullopt, target_text);
      }
    }
  }
  if (req.method == "POST" && rest == "documents") {
    // As with updates, a refusal or redirect skips creation and leaves the answer to the fault.
    if (refuses(Route::kCreate)) return answer(Route::kCreate, 0, res, 201, "", std::nullopt, target_text);
    auto parts = parse_form(content_type, body);
    std::map<std::string, FormPart> fields;
    if (parts) {
      // A repeated part name keeps the last part.
      for (auto& part : *parts) fields[part.name] = std::move(part);
    }
    if (!parts || !fields.count("workspace_id") || !fields.count("uploaded_file")) {
      return answer(Route::kCreate, 0, res, 400, R"({"error":"bad form"})", std::nullopt, target_text);
    }
    Document d;
    std::unique_lock lock(mutex);
    d.id = new_id("doc");
    // The name is the file part's filename, or "document" when it has none; without
    // documents_folder_id the document sits at top level.
    d.name = fields["uploaded_file"].file_name.value_or("document");
    d.workspace_id = fields["workspace_id"].data;
    if (fields.count("documents_folder_id")) d.folder = fields["documents_folder_id"].data;
    d.content = std::make_shared<const std::string>(std::move(fields["uploaded_file"].data));
    document_index[d.id] = documents.size();
    // Copied into the vector so the local d can still be written after unlocking.
    documents.push_back(d);
    lock.unlock();
    JsonWriter json;
    write_document(json, d);
    return answer(Route::kCreate, 0, res, 201, json.text(), std::nullopt, target_text);
  }
  res.status = 404;
}

DevServer::DevServer(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // A page size of 0 means the default of 1000.
  impl_->page_size = options_.page_size == 0 ? 1000 : options_.page_size;
  impl_->token = options_.token;
}

DevServer::~DevServer() { stop(); }

Result<void> DevServer::start() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    // Cleared so a stopped server can be started again and pause normally.
    impl_->stopping = false;
  }
  if (!options_.cert_path.empty()) {
    // A certificate path selects TLS, with the key path used alongside it.
    impl_->http = std::make_unique<httplib::SSLServer>(options_.cert_path.c_str(), options_.key_path.c_str());
  } else {
    impl_->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *impl_->http;
  const int threads = options_.threads;
  // Requests are served by a pool of options_.threads workers.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  // A large keep-alive count lets one client connection carry many requests.
  http.set_keep_alive_max_count(1'000'000);
  // Idle connections close after a second, so that a stop, which waits for
  // every connection's thread, takes about that long.
  http.set_keep_alive_timeout(1);
  Impl* impl = impl_.get();
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  // The library parses a multipart body itself and never shows it raw; the
  // log needs the bytes as sent, so the form's type is set aside here and
  // put back by the handler.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request is const in this hook, so the cast is needed to edit its headers before routing.
    auto& request = const_cast<httplib::Request&>(req);
    auto type = request.headers.find("Content-Type");
    if (type != request.headers.end() && type->second.rfind("multipart/", 0) == 0) {
      request.headers.emplace(kFormTypeHeader, type->second);
      type->second = "application/octet-stream";
    }
    // Unhandled lets routing go on to the handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every path goes to handle; GET passes no reader because it has no body.
  http.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res, nullptr); });
  http.Post(".*", with_body);
  http.Patch(".*", with_body);
  // A restart takes the port it had, so that clients find it again.
  const int port = port_ > 0 ? port_ : options_.port;
  if (port == 0) {
    // Port 0 binds any free port, and port_ keeps it for url() and for later restarts.
    port_ = http.bind_to_any_port(options_.host);
  } else {
    // A fixed port that cannot be bound leaves port_ at -1.
    port_ = http.bind_to_port(options_.host, port) ? port : -1;
  }
  if (port_ <= 0) return fail("cannot listen on " + options_.host);
  listener_ = std::thread([&http] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void DevServer::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    // Set before the HTTP server stops so paused answers wake and break off instead of holding
    // their connection threads.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->http) impl_->http->stop();
  // Joined so the listener thread has finished before a restart or destruction.
  if (listener_.joinable()) listener_.join();
}

std::string DevServer::url() const {
  // The scheme follows whether a certificate was given; port_ is what start bound.
  return (options_.cert_path.empty() ? "http://" : "https://") + options_.host + ":" + std::to_string(port_);
}

std::string DevServer::add_workspace(const std::string& label, std::string id) {
  std::lock_guard lock(impl_->mutex);
  // An empty id gets a generated one; a given id is used as is.
  if (id.empty()) id = impl_->new_id("ws");
  impl_->workspaces.push_back({id, label});
  return id;
}

std::string DevServer::add_folder(const std::string& workspace_id, const std::optional<std::string>& parent,
                                  const std::string& name, std::string id) {
  std::lock_guard lock(impl_->mutex);
  if (id.empty()) id = impl_->new_id("fld");
  impl_->folders.push_back({id, name, workspace_id, parent});
  return id;
}

std::string DevServer::add_document(const std::string& workspace_id, const std::optional<std::string>& folder,
                                    const std::string& name, std::string content, std::string id) {
  std::lock_guard lock(impl_->mutex);
  if (id.empty()) id = impl_->new_id("doc");
  // Points the id at the position the document is about to take.
  impl_->document_index[id] = impl_->documents.size();
  impl_->documents.push_back(
      {id, name, workspace_id, folder, std::make_shared<const std::string>(std::move(content)), std::nullopt, 0});
  return id;
}

void DevServer::set_announced_size(const std::string& document_id, std::int64_t size) {
  std::lock_guard lock(impl_->mutex);
  // at() throws for an unknown id.
  impl_->documents[impl_->document_index.at(document_id)].announced_size = size;
}

namespace {
// Copies the bytes out, so the caller's snapshot does not follow later updates.
StoredDocument stored(const Document& d) {
  return {d.id, d.name, d.workspace_id, d.folder, *d.content, d.announced_size, d.updates};
}
}  // namespace

std::optional<StoredDocument> DevServer::document(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->document_index.find(id);
  if (it == impl_->document_index.end()) return std::nullopt;
  return stored(impl_->documents[it->second]);
}

std::vector<StoredDocument> DevServer::documents() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredDocument> out;
  for (const auto& d : impl_->documents) out.push_back(stored(d));
  return out;
}

Result<void> DevServer::seed_from_tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> tops;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    // Only directories directly under root become workspaces; plain files there are skipped.
    if (entry.is_directory()) tops.push_back(entry.path());
  }
  // Checked after the loop: a failing directory_iterator(root, ec) gives an empty range and sets
  // ec.
  if (ec) return fail("cannot read " + root + ": " + ec.message());
  std::sort(tops.begin(), tops.end());
  // Walks one directory: its folders first, then its documents, by name.
  std::function<void(const fs::path&, const std::string&, const std::optional<std::string>&)> walk =
      [&](const fs::path& dir, const std::string& workspace, const std::optional<std::string>& parent) {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        for (const auto& path : entries) {
          // Each subdirectory becomes a folder under parent, and its own contents are walked with
          // that folder as parent.
          if (fs::is_directory(path)) walk(path, workspace, add_folder(workspace, parent, path.filename()));
        }
        for (const auto& path : entries) {
          if (!fs::is_regular_file(path)) continue;
          std::ifstream in(path, std::ios::binary);
          std::ostringstream content;
          content << in.rdbuf();
          // A file becomes a document in the current folder, or at top level for a workspace's own
          // files, named by its file name and holding its bytes.
          add_document(workspace, parent, path.filename(), content.str());
        }
      };
  for (const auto& top : tops) walk(top, add_workspace(top.filename()), std::nullopt);
  return {};
}

std::vector<LoggedRequest> DevServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the log can keep changing after the call.
  return impl_->log;
}

std::size_t DevServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Reports how many logged requests were dropped.
  const std::size_t n = impl_->log.size();
  impl_->log.clear();
  return n;
}

void DevServer::set_fault(Route route, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any fault already set for route, so its count starts over from this fault's times.
  impl_->faults[route] = std::move(fault);
}

void DevServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

}  // namespace plenda::devserver
