// Hydration: the FETCH_DATA callback.

#include <algorithm>

#include "base/console.h"
#include "sync/provider/provider.h"

namespace plenda {

namespace {

// Refuses the request; a refusal that itself fails is not reported.
void refuse(ProviderContext& context, const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* request) {
  const CF_OPERATION_INFO operation = operation_answering(info, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS parameters;
  parameters.TransferData.Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
  parameters.TransferData.CompletionStatus = STATUS_UNSUCCESSFUL;
  parameters.TransferData.Buffer = nullptr;
  parameters.TransferData.Offset = request->FetchData.RequiredFileOffset;
  parameters.TransferData.Length = request->FetchData.RequiredLength;
  (void)context.platform.CfExecute(&operation, &parameters);
}

// Adds without overflow: a hostile or broken request must not wrap around.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

void on_fetch_data(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* request) {
  ProviderContext& context = context_of(info);
  const auto document_id = document_id_of(identity_of(info));
  if (!document_id) {
    err_line("FETCH_DATA: identité de document invalide");
    return refuse(context, info, request);
  }
  auto content = context.client.download_document(*document_id);
  if (!content) {
    err_line("FETCH_DATA: téléchargement " + *document_id + " échoué: " + content.error().one_line());
    return refuse(context, info, request);
  }

  // The requested range, clamped to what the server sent.
  const std::int64_t offset = request->FetchData.RequiredFileOffset;
  const auto size = static_cast<std::int64_t>(content->size());
  const std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), size);
  const std::int64_t end = std::min(std::max<std::int64_t>(saturating_add(offset, request->FetchData.RequiredLength), 0), size);

  const CF_OPERATION_INFO operation = operation_answering(info, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS parameters;
  parameters.TransferData.Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
  parameters.TransferData.CompletionStatus = STATUS_SUCCESS;
  parameters.TransferData.Offset = offset;
  parameters.TransferData.Length = end > start ? end - start : 0;
  parameters.TransferData.Buffer = end > start ? content->data() + start : nullptr;
  const HRESULT hr = context.platform.CfExecute(&operation, &parameters);
  if (hresult_failed(hr)) {
    err_line("FETCH_DATA: TRANSFER_DATA échoué: " + platform_error_record(context.platform, hr));
  }
}

}  // namespace plenda
