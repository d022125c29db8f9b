// A stand-in Plenda document server on loopback, for tests, benchmarks and
// the demo. It answers the listing, download, creation and update requests
// of the real server from content held in memory, logs every request, and
// lets a test switch on faults per route.

#ifndef PLENDA_DEVSERVER_DEV_SERVER_H_
#define PLENDA_DEVSERVER_DEV_SERVER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace plenda::devserver {

struct Options {
  std::string token = "dev-token";
  std::string host = "127.0.0.1";
  int port = 0;                 // 0: any free port
  std::size_t page_size = 1000;  // records per page at most
  std::string cert_path;        // both set: HTTPS
  std::string key_path;
  int threads = 128;
};

enum class Route { kWorkspaces, kFolders, kDocuments, kBlob, kCreate, kUpdate };

// What a faulty route does instead of its normal answer. Unset members keep
// the normal behaviour.
struct Fault {
  int status = 0;                         // answer with this status
  std::chrono::milliseconds delay{0};     // wait before answering
  std::optional<std::string> body;        // answer with these bytes
  std::optional<std::string> has_more;    // X-Has-More value ("" removes it)
  std::optional<std::size_t> cut_after;   // announce the whole body, send this much, close
  std::optional<std::uint64_t> announce;  // with cut_after: the length announced
  std::optional<std::size_t> hold_after;  // send this much, then hold the rest back
  std::chrono::milliseconds hold{0};      // for this long (or until the server stops)
  std::string redirect_to;                // redirect to this base (scheme://host:port), with
                                          // `status` when set, else 302
  std::optional<std::uint32_t> page;      // only for this page number
  int times = -1;                         // how many requests; -1 for all
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::multimap<std::string, std::string> headers;
  std::string body;
};

struct StoredDocument {
  std::string id, name, workspace_id;
  std::optional<std::string> folder_id;
  std::string content;
  std::optional<std::int64_t> announced_size;  // size to report instead of the content's
  int updates = 0;
};

class DevServer {
 public:
  explicit DevServer(Options options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // A stopped server is gone for its clients: nothing listens, its
  // connections are closed, and answers it was delaying break off. Started
  // again, it listens on the same port with the same content.
  Result<void> start();
  void stop();
  std::string url() const;  // scheme://host:port
  int port() const { return port_; }
  const std::string& token() const { return options_.token; }

  // Content. An empty id generates one.
  std::string add_workspace(const std::string& label, std::string id = "");
  std::string add_folder(const std::string& workspace_id, const std::optional<std::string>& parent,
                         const std::string& name, std::string id = "");
  std::string add_document(const std::string& workspace_id, const std::optional<std::string>& folder,
                           const std::string& name, std::string content, std::string id = "");
  void set_announced_size(const std::string& document_id, std::int64_t size);
  std::optional<StoredDocument> document(const std::string& id) const;
  std::vector<StoredDocument> documents() const;

  // Each top-level folder a workspace, folders below it folders, files documents.
  Result<void> seed_from_tree(const std::string& root);

  std::vector<LoggedRequest> requests() const;
  std::size_t clear_requests();  // how many there were

  void set_fault(Route route, Fault fault);
  void clear_faults();

  struct Impl;

 private:
  Options options_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread listener_;
};

}  // namespace plenda::devserver

#endif  // PLENDA_DEVSERVER_DEV_SERVER_H_
