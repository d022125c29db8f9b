// Hydration: the FETCH_DATA callback.

#include <algorithm>
#include <string>
#include <string_view>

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

// Hands the requested range [start, end) of a document to the platform as
// it arrives. Each transfer but the last is a whole number of 4096-byte
// blocks (what partial transfers must be), and at most one window of the
// document is held at a time, whatever its size.
class StreamedTransfer {
 public:
  static constexpr std::size_t kWindow = 1 << 20;  // 256 blocks

  // The first transfer carries `requested_offset` as the platform gave it.
  StreamedTransfer(ProviderContext& context, const CF_CALLBACK_INFO* info, std::int64_t requested_offset,
                   std::int64_t start, std::int64_t end)
      : context_(context), operation_(operation_answering(info, CF_OPERATION_TYPE_TRANSFER_DATA)),
        start_(start), end_(end), pending_offset_(requested_offset) {
    pending_.reserve(kWindow);
  }

  // The next piece of the document; false once a transfer has failed.
  bool add(std::string_view piece) {
    const std::int64_t piece_start = received_;
    received_ += static_cast<std::int64_t>(piece.size());
    const std::int64_t from = std::max(piece_start, start_), to = std::min(received_, end_);
    if (to > from) piece = piece.substr(static_cast<std::size_t>(from - piece_start), static_cast<std::size_t>(to - from));
    else piece = {};
    while (!piece.empty()) {
      const std::size_t taken = std::min(piece.size(), kWindow - pending_.size());
      pending_.append(piece.substr(0, taken));
      piece.remove_prefix(taken);
      if (pending_.size() == kWindow && !send()) return false;
    }
    return true;
  }

  // The last transfer: what remains, or an empty one when nothing was sent.
  bool finish() { return (pending_.empty() && sent_any_) || send(); }

 private:
  bool send() {
    CF_OPERATION_PARAMETERS parameters;
    parameters.TransferData.Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
    parameters.TransferData.CompletionStatus = STATUS_SUCCESS;
    parameters.TransferData.Offset = pending_offset_;
    parameters.TransferData.Length = static_cast<std::int64_t>(pending_.size());
    parameters.TransferData.Buffer = pending_.empty() ? nullptr : pending_.data();
    const HRESULT hr = context_.platform.CfExecute(&operation_, &parameters);
    if (hresult_failed(hr)) {
      err_line("FETCH_DATA: TRANSFER_DATA échoué: " + platform_error_record(context_.platform, hr));
      return false;
    }
    sent_ += static_cast<std::int64_t>(pending_.size());
    sent_any_ = true;
    pending_offset_ = start_ + sent_;
    pending_.clear();
    return true;
  }

  ProviderContext& context_;
  const CF_OPERATION_INFO operation_;
  const std::int64_t start_, end_;
  std::int64_t received_ = 0;        // bytes of the document so far
  std::int64_t pending_offset_;      // the next transfer's offset
  std::int64_t sent_ = 0;            // bytes transferred so far
  std::string pending_;
  bool sent_any_ = false;
};

}  // namespace

void on_fetch_data(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* request) {
  ProviderContext& context = context_of(info);
  const auto document_id = document_id_of(identity_of(info));
  if (!document_id) {
    err_line("FETCH_DATA: identité de document invalide");
    return refuse(context, info, request);
  }
  // The requested range; its end is cut to the content as it comes.
  const std::int64_t offset = request->FetchData.RequiredFileOffset;
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  const std::int64_t end = std::max<std::int64_t>(saturating_add(offset, request->FetchData.RequiredLength), start);
  StreamedTransfer transfer(context, info, offset, start, end);
  bool refused = false;  // by the platform, which has said so already
  auto downloaded = context.client.download_document_to(*document_id, [&](std::string_view piece) {
    refused = !transfer.add(piece);
    return !refused;
  });
  if (refused) return;
  if (!downloaded) {
    // What was handed over already is never taken for the document.
    err_line("FETCH_DATA: téléchargement " + *document_id + " échoué: " + downloaded.error().one_line());
    return refuse(context, info, request);
  }
  transfer.finish();
}

}  // namespace plenda
