// The one client of the document server that a run shares between threads.
//
// Every operation blocks the calling thread until the server has answered
// and returns the result or an error whose message says what failed
// ("builder error", "error sending request for url (…)", "HTTP status client
// error (404 Not Found) for url (…)", "request or response body error",
// "error decoding response body"). URLs in messages never hold the token,
// which travels only in the Authorization header.

#ifndef PLENDA_CLIENT_API_CLIENT_H_
#define PLENDA_CLIENT_API_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/records.h"
#include "client/url_encoding.h"

namespace plenda {

class HttpTransport;

class ApiClient {
 public:
  // Fails with "failed to parse header value" when the token holds a control
  // character other than tab. The address is not checked here: a request
  // made with an unusable one fails with "builder error".
  static Result<ApiClient> create(std::string_view instance_url, std::string_view token);

  // `instance_url` without its trailing "/" characters, then "/api/v1".
  const std::string& base_url() const { return base_url_; }

  Result<std::vector<Workspace>> list_workspaces() const;
  Result<std::vector<Folder>> list_folders(const std::optional<std::string>& workspace_id,
                                           const std::optional<std::string>& documents_folder_id) const;
  Result<std::vector<Document>> list_documents(
      const std::optional<std::string>& workspace_id,
      const std::optional<std::string>& documents_folder_id) const;

  // The document's whole content, exactly as received.
  Result<std::string> download_document(std::string_view document_id) const;
  // The same content handed to `on_content` piece by piece as it arrives,
  // never held whole; false from `on_content` stops the download with an
  // error.
  Result<void> download_document_to(std::string_view document_id,
                                    const std::function<bool(std::string_view)>& on_content) const;

  // Uploads a new document; the folder field is sent only with a folder id.
  Result<Document> create_document(std::string content, std::string_view workspace_id,
                                   std::string_view file_name, std::string_view content_type,
                                   const std::optional<std::string>& documents_folder_id) const;

  // Replaces a document's content; the answer's body is not read.
  Result<void> update_document(std::string content, std::string_view document_id,
                               std::string_view file_name, std::string_view content_type) const;

  // Every page of a listing, requested one after another while the server
  // says that more follow. `read_page` decodes one page.
  template <typename Record>
  using PageReader = Result<std::vector<Record>> (*)(std::string_view);
  template <typename Record>
  Result<std::vector<Record>> fetch_all_pages(std::string_view resource_path, const QueryPairs& filters,
                                              PageReader<Record> read_page) const;

  // Ends the requests under way, within about a second, and fails every
  // later one: the run is stopping.
  void abort_requests() const;

  // TCP connections opened so far, for measurements.
  long connections_opened() const;

 private:
  ApiClient(std::string base_url, std::shared_ptr<const HttpTransport> transport)
      : base_url_(std::move(base_url)), transport_(std::move(transport)) {}

  std::string document_url(std::string_view document_id) const;

  std::string base_url_;
  std::shared_ptr<const HttpTransport> transport_;
};

}  // namespace plenda

#endif  // PLENDA_CLIENT_API_CLIENT_H_
