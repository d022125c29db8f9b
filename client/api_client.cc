/*
 * Implements the document-server client. Listings go through fetch_all_pages, which adds per_page
 * and page to the caller's filters for each page, sends the request through the shared
 * HttpTransport, decodes the body with a reader for the record type, and repeats while the
 * has-more header reads "true". Downloads, creation and update each fill one HttpRequest and hand
 * it to the same transport; uploads first build a multipart form that the request points to. A
 * client holds only the base URL and a shared_ptr to the transport, so copies share connections,
 * and an abort through any copy affects them all.
 */
#include "client/api_client.h"

#include "client/http_transport.h"
#include "client/multipart.h"

namespace plenda {

namespace {

// Path used for document listing, for per-document download and update URLs, and for creation.
constexpr const char* kDocuments = "documents/documents";

// More pages follow exactly when the header's value is visible ASCII (or
// tab) and reads "true".
bool announces_more(const std::optional<std::string>& value) {
  // A missing header means this was the last page.
  if (!value) return false;
  for (unsigned char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  // The comparison is exact and case-sensitive, so "TRUE", "True" or "1" ends the listing after
  // this page.
  return *value == "true";
}

// Only the filters that are given are added, workspace before folder. This order is why they
// appear ahead of per_page and page in every listing URL.
QueryPairs location_filters(const std::optional<std::string>& workspace_id,
                            const std::optional<std::string>& documents_folder_id) {
  QueryPairs filters;
  if (workspace_id) filters.emplace_back("workspace_id", *workspace_id);
  if (documents_folder_id) filters.emplace_back("documents_folder_id", *documents_folder_id);
  return filters;
}

// The reader's error is kept as the cause under "error decoding response body". one_line then
// reads, for example, "error decoding response body: EOF while parsing …".
Error decode_error(Error reader_error) { return std::move(reader_error).wrap("error decoding response body"); }

}  // namespace

Result<ApiClient> ApiClient::create(std::string_view instance_url, std::string_view token) {
  // The check runs over the whole header value, "Bearer " plus the token. CR, LF, NUL and DEL are
  // refused, while tab and bytes of 0x80 and above pass.
  std::string authorization = "Bearer ";
  authorization += token;
  for (unsigned char c : authorization) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("failed to parse header value");
  }
  std::string base(instance_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/api/v1";
  // The Authorization value is handed to the transport and never becomes part of a URL.
  return ApiClient(std::move(base), std::make_shared<const HttpTransport>(std::move(authorization)));
}

void ApiClient::abort_requests() const { transport_->abort_transfers(); }

long ApiClient::connections_opened() const { return transport_->connections_opened(); }

template <typename Record>
Result<std::vector<Record>> ApiClient::fetch_all_pages(std::string_view resource_path,
                                                       const QueryPairs& filters,
                                                       PageReader<Record> read_page) const {
  std::vector<Record> records;
  // Pages are numbered from 1 and have no upper bound. The loop ends only on a failed request, a
  // decode failure, or a page that does not announce more.
  for (std::uint32_t page = 1;; ++page) {
    // The filters are copied afresh for each page, so per_page and page follow them and are never
    // appended twice.
    QueryPairs query = filters;
    query.emplace_back("per_page", "1000");
    query.emplace_back("page", std::to_string(page));
    HttpRequest request;
    // form_urlencode escapes the filter values; a workspace id "w 1&x=y" is sent as "w+1%26x%3Dy".
    request.url = base_url_ + "/" + std::string(resource_path) + "?" + form_urlencode(query);
    auto response = transport_->perform(request);
    // A failure on any page returns only the error; records already gathered from earlier pages
    // are dropped.
    if (!response) return fail(std::move(response.error()));
    auto page_records = read_page(response->body);
    if (!page_records) return fail(decode_error(std::move(page_records.error())));
    // The first page is moved in whole, and later pages are move-appended, which keeps records in
    // server order.
    if (records.empty()) {
      records = std::move(*page_records);
    } else {
      records.insert(records.end(), std::make_move_iterator(page_records->begin()),
                     std::make_move_iterator(page_records->end()));
    }
    // Only the header decides whether to continue, so an empty page that announces more is still
    // followed by the next one.
    if (!announces_more(response->has_more)) return records;
  }
}

// The template is defined in this file rather than in the header, so only these three record types
// can be used with it without link errors.
template Result<std::vector<Workspace>> ApiClient::fetch_all_pages(std::string_view, const QueryPairs&,
                                                                   PageReader<Workspace>) const;
template Result<std::vector<Folder>> ApiClient::fetch_all_pages(std::string_view, const QueryPairs&,
                                                                PageReader<Folder>) const;
template Result<std::vector<Document>> ApiClient::fetch_all_pages(std::string_view, const QueryPairs&,
                                                                  PageReader<Document>) const;

Result<std::vector<Workspace>> ApiClient::list_workspaces() const {
  return fetch_all_pages<Workspace>("documents/workspaces", {}, read_workspace_page);
}

Result<std::vector<Folder>> ApiClient::list_folders(
    const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& documents_folder_id) const {
  return fetch_all_pages<Folder>("documents/folders",
                                 location_filters(workspace_id, documents_folder_id), read_folder_page);
}

Result<std::vector<Document>> ApiClient::list_documents(
    const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& documents_folder_id) const {
  return fetch_all_pages<Document>(
      kDocuments, location_filters(workspace_id, documents_folder_id), read_document_page);
}

// The id is encoded as a single path segment, so "/", "?", "#" and ".." in an id cannot change the
// path; ".." is sent as "%2E%2E".
std::string ApiClient::document_url(std::string_view document_id) const {
  return base_url_ + "/" + kDocuments + "/" + encode_path_segment(document_id);
}

Result<std::string> ApiClient::download_document(std::string_view document_id) const {
  HttpRequest request;
  request.url = document_url(document_id) + "/blob";
  auto response = transport_->perform(request);
  if (!response) return fail(std::move(response.error()));
  return std::move(response->body);
}

Result<void> ApiClient::download_document_to(std::string_view document_id,
                                             const std::function<bool(std::string_view)>& on_content) const {
  HttpRequest request;
  request.url = document_url(document_id) + "/blob";
  // The callback is copied into the request, so the transport can deliver content in pieces; this
  // method does not return response->body.
  request.on_body = on_content;
  auto response = transport_->perform(request);
  if (!response) return fail(std::move(response.error()));
  return {};
}

Result<Document> ApiClient::create_document(std::string content, std::string_view workspace_id,
                                            std::string_view file_name, std::string_view content_type,
                                            const std::optional<std::string>& documents_folder_id) const {
  // The fields are sent in this order: workspace_id, then auto_classify, which is always "false",
  // then the file part, then the folder field when there is one. The tests compare these bytes
  // exactly.
  const TextPart before[] = {{"workspace_id", workspace_id}, {"auto_classify", "false"}};
  std::vector<TextPart> after;
  if (documents_folder_id) after.push_back({"documents_folder_id", *documents_folder_id});
  // The content is moved into the file part. Each call makes a new boundary, so two uploads never
  // share one.
  auto form = build_multipart_form(before, {"uploaded_file", file_name, content_type, std::move(content)},
                                   after, make_boundary());
  // If the form cannot be built, the call ends before anything is sent.
  if (!form) return fail(std::move(form.error()));
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/" + kDocuments;
  // The request points into the local form, which stays alive until perform returns.
  request.form = &*form;
  auto response = transport_->perform(request);
  if (!response) return fail(std::move(response.error()));
  // The server's answer must decode as the created Document; an empty body is a decode error.
  auto document = read_document(response->body);
  if (!document) return fail(decode_error(std::move(document.error())));
  return document;
}

Result<void> ApiClient::update_document(std::string content, std::string_view document_id,
                                        std::string_view file_name, std::string_view content_type) const {
  // An update sends only the file part, with no workspace or folder fields.
  auto form = build_multipart_form({}, {"uploaded_file", file_name, content_type, std::move(content)}, {},
                                   make_boundary());
  if (!form) return fail(std::move(form.error()));
  HttpRequest request;
  request.method = "PATCH";
  request.url = document_url(document_id);
  request.form = &*form;
  // The answer's body is skipped, so a 200 with a non-JSON body still succeeds. An error status
  // still fails the call.
  request.read_body = false;
  auto response = transport_->perform(request);
  if (!response) return fail(std::move(response.error()));
  return {};
}

}  // namespace plenda
