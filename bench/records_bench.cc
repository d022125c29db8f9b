// Decoding a page of 1000 Document records into records, beside a plain
// RapidJSON DOM parse of the same bytes.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "client/records.h"

namespace {

// Builds a JSON array of exactly 1000 objects separated by ",\n". Each object has non-ASCII text,
// a nested owner object and a tag array, and its index n is spliced into its ids and name, so no
// two records are alike. The size grows by 37 per record: record 2 gets 1000 + 2 × 37 = 1074.
std::string make_page() {
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) body += ",\n";
    const std::string n = std::to_string(i);
    body += R"({"id":"doc_01HF)" + n + R"(X9K2M7Q4R","name":"Compte rendu d'équipe n°)" + n +
            R"( — réunion été.docx","documents_folder_id":"fld_8Z3)" + n +
            R"(","workspace_id":"wks_4QJ7","updated_at":"2026-11-30T08:15:00.123Z","size":)" +
            std::to_string(1000 + i * 37) +
            R"(,"owner":{"id":"u1","name":"Zoé"},"tags":["finance","qualité"],"version":3})";
  }
  return body + "]";
}

// A function-local static is built once, on the first call, so building the page is never part of
// the timed loops.
const std::string& page() {
  static const std::string body = make_page();
  return body;
}

void BM_TypedDocumentPage(benchmark::State& state) {
  const std::string& body = page();
  for (auto _ : state) {
    auto records = plenda::read_document_page(body);
    benchmark::DoNotOptimize(records);
  }
  // The bytes figure counts the whole page once per iteration. Records per second multiplies
  // iterations by the 1000 records each page holds, and kIsRate divides that by the elapsed time.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TypedDocumentPage);

void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& body = page();
  for (auto _ : state) {
    rapidjson::Document dom;
    // kParseValidateEncodingFlag makes the parse also check that the bytes are valid UTF-8. Parse
    // errors are not inspected; only time is measured.
    dom.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RapidJsonDom);

}  // namespace

BENCHMARK_MAIN();
