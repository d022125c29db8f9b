// A faulty server seen through a real mount: it goes away and comes back,
// answers badly, never finishes an answer, or sends an enormous one. serve
// stays up, tells each failure on one line, never shows a partial download
// as the document, and loses no local edit.

#include "sync/serve/serve_fixture.h"
#include "testing/process_memory.h"

namespace plenda {
namespace {

class ServeFaultTest : public ServeTest {
 protected:
  // Whether a request (of `method`, when given) named `fragment`.
  bool asked_for(const std::string& fragment, const char* method = nullptr) const {
    for (const auto& request : server_.requests()) {
      if ((method == nullptr || request.method == method) && request.target.find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static constexpr auto kForever = std::chrono::minutes(10);
};

TEST_F(ServeFaultTest, ServerGoneDuringAListingAndBack) {
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  for (int i = 0; i < 2500; ++i) server_.add_document("w1", "f1", "n" + std::to_string(i), "x", "d" + std::to_string(i));
  BackgroundProcess& serve = start_serve();
  const fs::path folder = sync_root() / "W" / "F";
  ASSERT_TRUE(fs::is_directory(folder));

  // The second page is slow to come, and the server goes away meanwhile.
  server_.set_fault(Route::kDocuments, Fault{.delay = kForever, .page = 2, .times = 1});
  std::set<std::string> seen_during;
  std::thread lister([&] { seen_during = names_in(folder); });
  ASSERT_TRUE(eventually([&] { return asked_for("documents_folder_id=f1&per_page=1000&page=2"); }));
  server_.stop();
  lister.join();
  EXPECT_TRUE(seen_during.empty());  // a listing is whole or not at all
  EXPECT_TRUE(names_in(folder).empty());  // and while it is away

  ASSERT_TRUE(server_.start());
  EXPECT_EQ(names_in(folder).size(), 2500u);
  const std::string err = serve.err();
  EXPECT_NE(err.find("FETCH_PLACEHOLDERS: énumération échouée: request or response body error"), std::string::npos)
      << err;
  EXPECT_NE(err.find("FETCH_PLACEHOLDERS: énumération échouée: error sending request for url (" + server_.url() +
                     "/api/v1/documents/folders?workspace_id=w1&documents_folder_id=f1&per_page=1000&page=1)"),
            std::string::npos)
      << err;
  expect_one_line_failures(err);
  EXPECT_TRUE(serve.running());
}

TEST_F(ServeFaultTest, ServerGoneDuringADownloadAndBack) {
  server_.add_workspace("W", "w1");
  const std::string content = random_bytes(8u << 20, 11);
  server_.add_document("w1", std::nullopt, "big.bin", content, "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "big.bin";
  ASSERT_TRUE(fs::exists(file));

  server_.set_fault(Route::kBlob, Fault{.delay = kForever, .times = 1});
  std::optional<std::string> read_during;
  std::thread reader([&] { read_during = read_or_fail(file); });
  ASSERT_TRUE(eventually([&] { return asked_for("/d1/blob"); }));
  server_.stop();
  reader.join();
  EXPECT_EQ(read_during, std::nullopt);
  EXPECT_EQ(read_or_fail(file), std::nullopt);  // away: refused at once
  EXPECT_EQ(field(file, "hydrated"), "0");
  EXPECT_EQ(fs::file_size(file), content.size());  // still the document's size, no partial bytes

  ASSERT_TRUE(server_.start());
  EXPECT_EQ(read_or_fail(file), content);
  EXPECT_NE(serve.err().find("FETCH_DATA: téléchargement d1 échoué: error sending request for url"), std::string::npos);
  expect_one_line_failures(serve.err());
  EXPECT_TRUE(serve.running());
}

TEST_F(ServeFaultTest, ServerGoneDuringUploadsLosesNoEdit) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "v1", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  ASSERT_EQ(read_file(w / "a.txt"), "v1");

  // An update the server never finishes, then a creation while it is away.
  server_.set_fault(Route::kUpdate, Fault{.delay = kForever, .times = 1});
  write_file(w / "a.txt", "v2, modifiée hors ligne");
  ASSERT_TRUE(eventually([&] { return asked_for("/documents/d1", "PATCH"); }));
  server_.stop();
  write_file(w / "nouveau.txt", "écrit pendant la panne");
  ASSERT_TRUE(eventually([&] {
    const std::string err = serve.err();
    return err.find("write-back " + (w / "a.txt").string() + ": ") != std::string::npos &&
           err.find("write-back " + (w / "nouveau.txt").string() + ": error sending request") != std::string::npos;
  })) << serve.err();
  // Both edits stay, not in sync.
  EXPECT_EQ(read_file(w / "a.txt"), "v2, modifiée hors ligne");
  EXPECT_EQ(field(w / "a.txt", "in_sync"), "0");
  EXPECT_EQ(read_file(w / "nouveau.txt"), "écrit pendant la panne");
  EXPECT_EQ(field(w / "nouveau.txt", "identity"), std::nullopt);

  // Back: the next close of each sends it.
  ASSERT_TRUE(server_.start());
  close_after_writing(w / "a.txt");
  close_after_writing(w / "nouveau.txt");
  ASSERT_TRUE(eventually([&] { return server_.document("d1")->content == "v2, modifiée hors ligne"; }));
  std::string created;
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : server_.documents()) {
      if (d.name == "nouveau.txt" && d.content == "écrit pendant la panne") created = d.id;
    }
    return !created.empty();
  }));
  EXPECT_TRUE(eventually([&] { return field(w / "a.txt", "in_sync") == "1"; }));
  EXPECT_TRUE(eventually([&] { return field(w / "nouveau.txt", "identity") == "d:" + created; }));
  EXPECT_EQ(server_.documents().size(), 2u);
  expect_one_line_failures(serve.err());
  EXPECT_TRUE(serve.running());
}

// Bad answers fail the one operation that met them; the next one, answered
// well, succeeds.
TEST_F(ServeFaultTest, BadAnswersFailOneOperationEach) {
  struct Case {
    const char* what;
    Route route;
    Fault fault;
    const char* said;  // in the failure's line
  };
  const Case cases[] = {
      {"not JSON", Route::kDocuments, Fault{.body = "<html>502</html>"},
       "error decoding response body: expected value at line 1 column 1"},
      {"wrong type", Route::kDocuments, Fault{.body = R"([{"id":"d9","name":7}])"},
       "error decoding response body: invalid type: integer `7`, expected a string at line 1 column 20"},
      {"nested without end", Route::kFolders, Fault{.body = R"([{"x":)" + std::string(100000, '[')},
       "error decoding response body: recursion limit exceeded at line 1 column 133"},
      {"cut short, 2 GiB announced", Route::kFolders,
       Fault{.body = R"([{"id":"f9","name":"dossier"}])", .cut_after = 12, .announce = std::uint64_t{2} << 30},
       "request or response body error"},
      {"refused", Route::kDocuments, Fault{.status = 500}, "HTTP status server error (500 Internal Server Error)"},
      {"download refused", Route::kBlob, Fault{.status = 404}, "HTTP status client error (404 Not Found)"},
      {"download cut short", Route::kBlob, Fault{.cut_after = 3, .announce = 1 << 20}, "request or response body error"},
  };
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "doc.txt", "contenu", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  const std::set<std::string> listed{"doc.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t err_before = serve.err().size();
    server_.set_fault(c.route, c.fault);
    if (c.route == Route::kBlob) {
      EXPECT_EQ(read_or_fail(w / "doc.txt"), std::nullopt);
      EXPECT_EQ(field(w / "doc.txt", "hydrated"), "0");
    } else {
      (void)names_in(w);  // whatever was listed before stays
    }
    const std::string prefix = c.route == Route::kBlob ? "FETCH_DATA: téléchargement d1 échoué: "
                                                       : "FETCH_PLACEHOLDERS: énumération échouée: ";
    EXPECT_TRUE(eventually([&] {
      return serve.err().find(prefix + c.said, err_before) != std::string::npos;
    })) << serve.err().substr(err_before);
    server_.clear_faults();
    if (c.route != Route::kBlob) {
      EXPECT_EQ(names_in(w), listed);
    }
  }
  EXPECT_EQ(read_or_fail(w / "doc.txt"), "contenu");
  expect_one_line_failures(serve.err());
  EXPECT_TRUE(serve.running());
}

// Answers that never come hold the thread that waits for them, and nothing
// else; a stop still ends the service.
TEST_F(ServeFaultTest, NeverEndingAnswersHoldOnlyTheirCaller) {
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  server_.add_document("w1", std::nullopt, "lent.txt", "jamais", "d1");
  server_.add_document("w1", std::nullopt, "vif.txt", "tout de suite", "d2");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  ASSERT_EQ(names_in(w), (std::set<std::string>{"F", "lent.txt", "vif.txt"}));

  server_.set_fault(Route::kBlob, Fault{.delay = kForever, .times = 1});
  std::optional<std::string> slow_read;
  std::thread reader([&] { slow_read = read_or_fail(w / "lent.txt"); });
  ASSERT_TRUE(eventually([&] { return asked_for("/d1/blob"); }));
  server_.set_fault(Route::kFolders, Fault{.delay = kForever, .times = 1});
  std::optional<std::set<std::string>> slow_listing{{"not yet"}};
  std::thread lister([&] { slow_listing = try_names_in(w / "F"); });
  ASSERT_TRUE(eventually([&] { return asked_for("documents_folder_id=f1"); }));

  // Everything else goes on.
  EXPECT_EQ(read_or_fail(w / "vif.txt"), "tout de suite");
  EXPECT_EQ(names_in(w), (std::set<std::string>{"F", "lent.txt", "vif.txt"}));
  write_file(w / "nouveau.txt", "n");
  EXPECT_TRUE(eventually([&] { return server_.documents().size() == 3; }));

  serve.signal(SIGTERM);
  EXPECT_TRUE(serve.wait_for_exit(std::chrono::seconds(30)));
  reader.join();
  lister.join();
  EXPECT_EQ(slow_read, std::nullopt);
  EXPECT_TRUE(!slow_listing || slow_listing->empty());  // the connection ended under it
  EXPECT_NE(serve.out().find("Déconnecté (sync root reste enregistré).\n"), std::string::npos);
  EXPECT_EQ(serve.wait(), 0);
}

// A page of a million records: decoded, the names that repeat refused, and
// memory held to a few copies of the page.
TEST_F(ServeFaultTest, PageOfAMillionRecords) {
  constexpr int kRecords = 1'000'000;
  std::string page = "[";
  page.reserve(std::size_t{130} * kRecords);
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) page += ',';
    page += R"({"id":"d)" + std::to_string(i) + R"(","name":"doc-)" + std::to_string(i % 1000) +
            R"(.txt","documents_folder_id":null,"workspace_id":"w1","updated_at":"2026-12-01T09:00:00Z","size":)" +
            std::to_string(i % 4096) + "}";
  }
  page += "]";
  server_.add_workspace("W", "w1");
  BackgroundProcess& serve = start_serve();
  server_.set_fault(Route::kDocuments, Fault{.body = std::move(page), .times = 1});
  const auto names = names_in(sync_root() / "W");
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_TRUE(names.count("doc-999.txt"));
  EXPECT_EQ(field(sync_root() / "W" / "doc-7.txt", "identity"), "d:d7");  // the first of each name
  const long peak = testing_support::peak_rss_mib(serve.pid());
  std::cout << "serve peak RSS after a page of " << kRecords << " records: " << peak << " MiB\n";
#if !defined(PLENDA_SANITIZED)
  EXPECT_LT(peak, 1024) << "MiB";
#endif
  EXPECT_TRUE(serve.running());
  expect_one_line_failures(serve.err());
}

}  // namespace
}  // namespace plenda
