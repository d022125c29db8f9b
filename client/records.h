// The server's records and the reading of response bodies that hold them.
//
// Ids are opaque text, sent back to the server exactly as received.

#ifndef PLENDA_CLIENT_RECORDS_H_
#define PLENDA_CLIENT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plenda {

struct Workspace {
  std::string id;
  std::string label;
};

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> documents_folder_id;  // the folder that holds it
  std::optional<std::string> workspace_id;
  std::optional<std::string> updated_at;
};

struct Document {
  std::string id;
  std::string name;
  std::optional<std::string> documents_folder_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> updated_at;
  std::int64_t size = 0;  // also read from byte_size, file_size or size_bytes
};

// A page is a JSON array of records with only white space around it. A page
// decodes whole or not at all; the error is the reader's message with its
// line and column.
Result<std::vector<Workspace>> read_workspace_page(std::string_view body);
Result<std::vector<Folder>> read_folder_page(std::string_view body);
Result<std::vector<Document>> read_document_page(std::string_view body);

// The answer to a document creation: one Document.
Result<Document> read_document(std::string_view body);

}  // namespace plenda

#endif  // PLENDA_CLIENT_RECORDS_H_
