/*
 * Reads pages and single records from response bodies through the json record reader. Each record
 * kind has one RecordType, built from a table of key names and member pointers, and Document adds
 * three more key names for its size field.
 */
#include "client/records.h"

#include "json/record_reader.h"

namespace plenda {

namespace {

using json::Field;
using json::RecordType;

// The table's order is also the element order when a record is written as a JSON array.
constexpr Field<Workspace> kWorkspaceFields[] = {
    {"id", &Workspace::id},
    {"label", &Workspace::label},
};

constexpr Field<Folder> kFolderFields[] = {
    {"id", &Folder::id},
    {"name", &Folder::name},
    {"documents_folder_id", &Folder::documents_folder_id},
    {"workspace_id", &Folder::workspace_id},
    {"updated_at", &Folder::updated_at},
};

constexpr Field<Document> kDocumentFields[] = {
    {"id", &Document::id},
    {"name", &Document::name},
    {"documents_folder_id", &Document::documents_folder_id},
    {"workspace_id", &Document::workspace_id},
    {"updated_at", &Document::updated_at},
    {"size", &Document::size},
};

const RecordType kWorkspace("Workspace", kWorkspaceFields);
const RecordType kFolder("Folder", kFolderFields);
// Other names of the one size field: two of them in a record is a duplicate.
const RecordType kDocument("Document", kDocumentFields,
                           {{"byte_size", 5}, {"file_size", 5}, {"size_bytes", 5}});

}  // namespace

Result<std::vector<Workspace>> read_workspace_page(std::string_view body) {
  return json::read_list(body, kWorkspace);
}

Result<std::vector<Folder>> read_folder_page(std::string_view body) {
  return json::read_list(body, kFolder);
}

Result<std::vector<Document>> read_document_page(std::string_view body) {
  return json::read_list(body, kDocument);
}

// The body is a bare object, not an array.
Result<Document> read_document(std::string_view body) { return json::read_one(body, kDocument); }

}  // namespace plenda
