// Identities and names from a server: decoding never fails, a folder
// identity built from ids decodes back to them, and a sanitised name can
// never leave its folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "sync/provider/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)plenda::parse_dir_ref(bytes);
  (void)plenda::document_id_of(bytes);

  const std::size_t cut = bytes.find('\x1F');
  const std::string workspace = plenda::utf8_lossy(bytes.substr(0, cut));
  const std::string folder = cut == std::string_view::npos ? "" : plenda::utf8_lossy(bytes.substr(cut + 1));
  if (workspace.find('\x1F') == std::string::npos) {
    const auto ref = plenda::parse_dir_ref(plenda::folder_identity(workspace, folder));
    const auto* decoded = std::get_if<plenda::FolderDir>(&ref);
    if (decoded == nullptr || decoded->workspace_id != workspace || decoded->folder_id != folder) std::abort();
  }

  const std::string name = plenda::sanitize_name(plenda::utf8_lossy(bytes));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.back() == '.' || name.back() == ' ') {
    std::abort();
  }
  return 0;
}
