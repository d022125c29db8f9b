// The page and Document decoders on arbitrary bytes: a page decodes whole or
// fails with a message that names a position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/records.h"

namespace {

void check(const plenda::Error& error) {
  if (error.message().find(" at line ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto page = plenda::read_document_page(body); !page) check(page.error());
  if (auto page = plenda::read_folder_page(body); !page) check(page.error());
  if (auto page = plenda::read_workspace_page(body); !page) check(page.error());
  if (auto one = plenda::read_document(body); !one) check(one.error());
  return 0;
}
