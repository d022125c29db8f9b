// Directory listings: the FETCH_PLACEHOLDERS callback and the root seeding.

#include "base/console.h"
#include "base/utf8.h"
#include "sync/provider/provider.h"

namespace plenda {

namespace {

// Folders then documents of a workspace (no folder) or of one folder.
Result<std::vector<PlaceholderEntry>> list_contents(const ApiClient& client, const std::string& workspace_id,
                                                    const std::optional<std::string>& folder_id) {
  // Folders are listed before documents. A failure of either call fails the whole listing, so no
  // partial list is returned.
  auto folders = client.list_folders(workspace_id, folder_id);
  if (!folders) return fail(std::move(folders.error()));
  auto documents = client.list_documents(workspace_id, folder_id);
  if (!documents) return fail(std::move(documents.error()));
  std::vector<PlaceholderEntry> entries;
  entries.reserve(folders->size() + documents->size());
  // Folders come first, then documents, each in the order the client returned them.
  for (const Folder& folder : *folders) entries.push_back(folder_entry(folder, workspace_id));
  for (const Document& document : *documents) entries.push_back(document_entry(document));
  return entries;
}

// One overload per kind of directory reference, chosen by std::visit. The root lists workspaces, a
// workspace lists its top level with no folder id, and a folder lists its own contents.
struct ListChildren {
  const ApiClient& client;

  Result<std::vector<PlaceholderEntry>> operator()(const RootDir&) const {
    auto workspaces = client.list_workspaces();
    if (!workspaces) return fail(std::move(workspaces.error()));
    std::vector<PlaceholderEntry> entries;
    entries.reserve(workspaces->size());
    for (const Workspace& workspace : *workspaces) entries.push_back(workspace_entry(workspace));
    return entries;
  }
  Result<std::vector<PlaceholderEntry>> operator()(const WorkspaceDir& dir) const {
    return list_contents(client, dir.workspace_id, std::nullopt);
  }
  Result<std::vector<PlaceholderEntry>> operator()(const FolderDir& dir) const {
    return list_contents(client, dir.workspace_id, dir.folder_id);
  }
};

std::string hresult_word(HRESULT hr) { return "HRESULT(" + hresult_hex(hr) + ")"; }

}  // namespace

Result<std::vector<PlaceholderEntry>> list_children(const ProviderContext& context, const DirRef& directory) {
  return std::visit(ListChildren{context.client}, directory);
}

void on_fetch_placeholders(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS*) {
  ProviderContext& context = context_of(info);
  // The callback's identity bytes name the directory to list. An item without identity passes an
  // empty view to parse_dir_ref.
  auto entries = list_children(context, parse_dir_ref(identity_of(info)));
  if (!entries) {
    err_line("FETCH_PLACEHOLDERS: énumération échouée: " + entries.error().one_line());
    // On failure the callback is still answered, with no placeholders.
    entries = std::vector<PlaceholderEntry>{};
  }
  CreateInfos infos = build_create_infos(*entries);

  // The answer carries the callback's connection, transfer and request keys.
  const CF_OPERATION_INFO operation = operation_answering(info, CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  CF_OPERATION_PARAMETERS parameters;
  parameters.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_NONE;
  parameters.TransferPlaceholders.CompletionStatus = STATUS_SUCCESS;
  // Total and count are equal because every entry goes in this one transfer.
  parameters.TransferPlaceholders.PlaceholderTotalCount = infos.count();
  // With no entries the array pointer is null.
  parameters.TransferPlaceholders.PlaceholderArray = infos.count() == 0 ? nullptr : infos.data();
  parameters.TransferPlaceholders.PlaceholderCount = infos.count();
  parameters.TransferPlaceholders.EntriesProcessed = 0;
  const HRESULT hr = context.platform.CfExecute(&operation, &parameters);
  if (hresult_failed(hr)) {
    // A failed transfer is only logged; nothing here retries it.
    err_line("FETCH_PLACEHOLDERS: TRANSFER_PLACEHOLDERS échoué: " + platform_error_record(context.platform, hr));
  }
}

void seed_root(ProviderContext& context, const std::string& sync_root_path) {
  // Seeding uses the same root listing as the callback and creates the workspace placeholders
  // directly under the sync root.
  auto entries = list_children(context, RootDir{});
  if (!entries) {
    err_line("Seed racine échoué: " + entries.error().one_line());
    return;
  }
  if (entries->empty()) {
    out_line("Seed racine: aucun workspace.");
    return;
  }
  CreateInfos infos = build_create_infos(*entries);
  const std::u16string base = utf8_to_utf16(sync_root_path);
  std::uint32_t processed = 0;
  // processed receives the number of entries the platform reports as handled, which the error line
  // shows.
  const HRESULT hr =
      context.platform.CfCreatePlaceholders(base.c_str(), infos.data(), infos.count(), CF_CREATE_FLAG_NONE, &processed);
  const std::string n = std::to_string(infos.count());
  if (!hresult_failed(hr)) {
    out_line("Seed racine: " + std::to_string(processed) + "/" + n + " workspace(s) créés.");
  } else if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) {
    out_line("Seed racine: " + n + " workspace(s) déjà présents.");
  } else {
    err_line("CfCreatePlaceholders a échoué: " + platform_error_record(context.platform, hr) +
             " (processed=" + std::to_string(processed) + ")");
    // Shows at most the first three entries, each with its own result code from infos.
    for (std::size_t i = 0; i < entries->size() && i < 3; ++i) {
      err_line("  [" + std::to_string(i) + "] " + (*entries)[i].name + " -> " + hresult_word(infos[i].Result));
    }
  }
}

}  // namespace plenda
