// plenda-sync serve end to end: the real binary, a real FUSE mount, the
// stand-in server over loopback, real files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "sync/serve/serve_fixture.h"
#include "testing/subprocess.h"

namespace plenda {
namespace {

// Builds two workspaces with a nested folder, an empty folder and two documents of the same name,
// then checks what the mount lists and what reads return.
TEST_F(ServeTest, ListsWorkspacesFoldersAndDocuments) {
  server_.add_workspace("Si\xC3\xA8ge", "w1");
  server_.add_workspace("Projets:2026", "w2");
  server_.add_folder("w1", std::nullopt, "Rapports", "f1");
  server_.add_folder("w1", std::nullopt, "Vide", "f3");
  server_.add_folder("w1", "f1", "2025", "f2");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  server_.add_document("w1", std::nullopt, "same.txt", "first", "d2");
  server_.add_document("w1", std::nullopt, "same.txt", "second", "d3");
  server_.add_document("w1", "f1", "r.pdf", "%PDF", "d4");
  BackgroundProcess& serve = start_serve();
  // Serve's stdout reports both workspaces created when it starts.
  EXPECT_NE(serve.out().find("Seed racine: 2/2 workspace(s) créés.\n"), std::string::npos);

  const fs::path root = sync_root();
  // The colon in a workspace name becomes an underscore in the listing.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Si\xC3\xA8ge", "Projets_2026"}));
  const fs::path w1 = root / "Si\xC3\xA8ge";
  EXPECT_EQ(names_in(w1), (std::set<std::string>{"Rapports", "Vide", "a.txt", "same.txt"}));
  EXPECT_EQ(names_in(w1 / "Rapports"), (std::set<std::string>{"2025", "r.pdf"}));
  EXPECT_TRUE(names_in(w1 / "Vide").empty());
  EXPECT_EQ(read_file(w1 / "same.txt"), "first");  // the second of the same name is refused
  // A folder's identity attribute is f:, its workspace id, one control byte, then the folder id,
  // compared here as exact bytes.
  EXPECT_EQ(field(w1 / "Rapports", "identity"), std::string("f:w1\x1F" "f1"));

  // Every listing asks the server again.
  server_.add_workspace("Nouveau", "w3");
  EXPECT_TRUE(names_in(root).count("Nouveau"));
  // A name looked up before any listing is found too.
  server_.add_document("w2", std::nullopt, "direct.txt", "D", "d5");
  EXPECT_EQ(read_file(root / "Projets_2026" / "direct.txt"), "D");
}

// What `ls -l` sees: each entry of a listing with its size, stat'ed as it is read.
std::map<std::string, off_t> sizes_listed(const fs::path& dir) {
  std::map<std::string, off_t> sizes;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sizes;
  // Names starting with a dot are skipped, which drops . and .. and any hidden file too.
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    struct stat st;
    // fstatat on the open directory's descriptor stats each name between readdir calls, as ls -l
    // does; entries whose stat fails are left out of the map.
    if (e->d_name[0] != '.' && ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) sizes[e->d_name] = st.st_size;
  }
  ::closedir(d);
  return sizes;
}

// Checks that listings keep a local file against a server document of the same name, and keep
// renamed files under their new names.
TEST_F(ServeTest, ListingsAgainKeepLocalFilesAndFollowRenames) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  server_.add_document("w1", std::nullopt, "b.txt", "BB", "d2");
  start_serve();
  const fs::path w = sync_root() / "W";
  EXPECT_EQ(sizes_listed(w), (std::map<std::string, off_t>{{"a.txt", 1}, {"b.txt", 2}}));

  // A local file keeps its name and content when the server gets a
  // document of that name; names change places between two listings.
  write_file(w / "local.txt", "local");
  server_.add_document("w1", std::nullopt, "local.txt", "from the server", "d3");
  fs::rename(w / "a.txt", w / "c.txt");
  fs::rename(w / "b.txt", w / "a.txt");
  // After the swap a.txt is old b.txt (2 bytes), c.txt is old a.txt (1), b.txt comes back from the
  // server (2), and local.txt keeps its 5 bytes.
  const std::map<std::string, off_t> expected{{"a.txt", 2}, {"b.txt", 2}, {"c.txt", 1}, {"local.txt", 5}};
  // Three listings in a row must agree, so a repeated refresh changes nothing.
  for (int listing = 0; listing < 3; ++listing) EXPECT_EQ(sizes_listed(w), expected) << listing;
  EXPECT_EQ(read_file(w / "local.txt"), "local");
  EXPECT_EQ(read_file(w / "a.txt"), "BB");
  EXPECT_EQ(read_file(w / "b.txt"), "BB");  // listed again from the server
  EXPECT_EQ(read_file(w / "c.txt"), "A");
}

TEST_F(ServeTest, ManyWorkspacesAcrossPages) {
  // 1500 is more than the per_page=1000 that serve asks for, so all of them appearing shows the
  // seed goes through every page.
  for (int i = 0; i < 1500; ++i) server_.add_workspace("W" + std::to_string(i), "w" + std::to_string(i));
  BackgroundProcess& serve = start_serve();
  EXPECT_NE(serve.out().find("Seed racine: 1500/1500 workspace(s) créés.\n"), std::string::npos);
  EXPECT_EQ(names_in(sync_root()).size(), 1500u);
}

TEST_F(ServeTest, ReadsExactBytesOnFirstReadOnly) {
  server_.add_workspace("W", "w1");
  // Sizes at and around the 4096 boundary, an odd size past 3 MiB, and 64 MiB.
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, (1u << 20) * 3 + 123, 64u << 20};
  for (std::size_t size : sizes) {
    // The seed of random_bytes is the size itself, so the checks below rebuild the expected
    // content from the size alone.
    server_.add_document("w1", std::nullopt, "f" + std::to_string(size), random_bytes(size, static_cast<unsigned>(size)),
                         "d" + std::to_string(size));
  }
  start_serve();
  const fs::path w = sync_root() / "W";
  for (std::size_t size : sizes) {
    const fs::path file = w / ("f" + std::to_string(size));
    const std::string id = "d" + std::to_string(size);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);  // the logical size, before any download
    EXPECT_EQ(field(file, "hydrated"), "0");
    EXPECT_EQ(downloads_of(id), 0) << "stat or getfattr downloaded " << id;
    // Two reads in a row; the download count below shows the second is answered without a new
    // download.
    EXPECT_EQ(read_file(file), random_bytes(size, static_cast<unsigned>(size))) << size;
    EXPECT_EQ(read_file(file), random_bytes(size, static_cast<unsigned>(size))) << size;
    if (size == 0) continue;  // the kernel never reads a file it knows to be empty
    EXPECT_EQ(downloads_of(id), 1) << id;
    // Readers are answered as their range arrives; the file is marked
    // hydrated once the whole of it is there.
    EXPECT_TRUE(eventually([&] { return field(file, "hydrated") == "1"; }));
    // A download alone leaves the file in sync with the server.
    EXPECT_EQ(field(file, "in_sync"), "1");
  }
}

// Eight threads read while each blob response waits 500 ms, so their reads overlap; every one must
// get the whole content, from one download.
TEST_F(ServeTest, ConcurrentReadersShareOneDownload) {
  server_.add_workspace("W", "w1");
  const std::string content = random_bytes(8u << 20, 8);
  server_.add_document("w1", std::nullopt, "big.bin", content, "big");
  start_serve();
  const fs::path file = sync_root() / "W" / "big.bin";
  ASSERT_TRUE(fs::exists(file));
  // Set after the lookup, so only the download waits, not the listing.
  server_.set_fault(Route::kBlob, Fault{.delay = std::chrono::milliseconds(500)});
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // good counts the readers that got the exact content; it is atomic because the threads add to
    // it at the same time.
    readers.emplace_back([&] { good += read_file(file) == content; });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(downloads_of("big"), 1);
}

TEST_F(ServeTest, FailedDownloadFailsTheReadUntilTheServerIsBack) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "doc.txt", "contenu", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "doc.txt";
  ASSERT_TRUE(fs::exists(file));
  // Every download fails while the server is away (the kernel may retry a read).
  server_.set_fault(Route::kBlob, Fault{.status = 503});
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[64];
  // The read fails with EIO instead of returning short or zero-filled data.
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  // Serve's stderr names the document id and the HTTP status of the failed fetch.
  EXPECT_TRUE(eventually([&] { return serve.err().find("FETCH_DATA: téléchargement d1 échoué: HTTP status server error "
                                                        "(503 Service Unavailable)") != std::string::npos; }))
      << serve.err();
  // The failed download leaves the placeholder unhydrated, so once the faults are cleared the next
  // read downloads it.
  EXPECT_EQ(field(file, "hydrated"), "0");
  server_.clear_faults();
  EXPECT_EQ(read_file(file), "contenu");
}

TEST_F(ServeTest, CutDownloadIsNeverShownAsTheDocument) {
  server_.add_workspace("W", "w1");
  const std::string content = random_bytes(1 << 20, 3);
  server_.add_document("w1", std::nullopt, "doc.bin", content, "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "doc.bin";
  ASSERT_TRUE(fs::exists(file));
  // 2 GiB announced, 1000 bytes sent, then the connection drops.
  server_.set_fault(Route::kBlob, Fault{.cut_after = 1000, .announce = std::uint64_t{2} << 30});
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  // EIO although 1000 bytes did arrive: a partial body is never handed to the reader.
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return serve.err().find("request or response body error") != std::string::npos; }));
  EXPECT_EQ(field(file, "hydrated"), "0");
  server_.clear_faults();
  EXPECT_EQ(read_file(file), content);
  // The cut connection does not end serve.
  EXPECT_TRUE(serve.running());
}

TEST_F(ServeTest, WritesGoBackToTheServer) {
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  server_.add_document("w1", std::nullopt, "notes.md", "v1", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";

  // Things that are not new documents come first; the worker takes paths in
  // order, so the creation after them shows that they were all handled.
  fs::create_directories(sync_root() / "local-dir");
  write_file(sync_root() / "at-root.txt", "r");
  write_file(sync_root() / "local-dir" / "in-local.txt", "l");
  fs::create_directories(w / "new-dir");

  write_file(w / "nouveau.txt", "nouveau");
  write_file(w / "F" / "dans-dossier.csv", "a;b");
  // Three documents: the seeded notes.md plus the two new files; the files at the sync root, in
  // local-dir and in new-dir created none.
  ASSERT_TRUE(eventually([&] { return server_.documents().size() == 3; })) << serve.out() << serve.err();
  const auto created = server_.documents();
  // documents() is in creation order, with the seeded notes.md at index 0.
  EXPECT_EQ(created[1].name, "nouveau.txt");
  EXPECT_EQ(created[1].folder_id, std::nullopt);
  EXPECT_EQ(created[2].name, "dans-dossier.csv");
  EXPECT_EQ(created[2].folder_id, "f1");
  // The new file's identity becomes d: followed by the id the server gave it.
  EXPECT_TRUE(eventually([&] { return field(w / "nouveau.txt", "identity") == "d:" + created[1].id; }));
  EXPECT_TRUE(eventually([&] { return field(w / "F" / "dans-dossier.csv", "in_sync") == "1"; }));

  // An edit of a document: one update, then in sync again. The close of the
  // read is handled first (a new file behind it shows when), so that it
  // cannot meet the edit half-written.
  EXPECT_EQ(read_file(w / "notes.md"), "v1");
  write_file(w / "barrier.txt", "b");
  // Four documents once barrier.txt is created, so every earlier close has been handled.
  ASSERT_TRUE(eventually([&] { return server_.documents().size() == 4; }));
  write_file(w / "notes.md", "v2 plus longue");
  ASSERT_TRUE(eventually([&] { return server_.document("d1")->content == "v2 plus longue"; }));
  EXPECT_TRUE(eventually([&] { return field(w / "notes.md", "in_sync") == "1"; }));
  // A single update, so closing the read sent nothing.
  EXPECT_EQ(server_.document("d1")->updates, 1);
  EXPECT_EQ(server_.documents().size(), 4u);  // nothing else was created
  // Serve logs each update with the document id and file name.
  EXPECT_NE(serve.out().find("write-back: maj document d1 (notes.md)\n"), std::string::npos);
}

TEST_F(ServeTest, RefusedUpdateIsSentAgainAtTheNextClose) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "v1", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "a.txt";
  // times = 1: only the first update is refused.
  server_.set_fault(Route::kUpdate, Fault{.status = 500, .times = 1});
  write_file(file, "v2");
  ASSERT_TRUE(eventually([&] { return serve.err().find("HTTP status server error (500") != std::string::npos; }));
  // The refused upload leaves the file out of sync.
  EXPECT_EQ(field(file, "in_sync"), "0");
  EXPECT_EQ(read_file(file), "v2");  // the local edit stays
  { std::ofstream(file, std::ios::app) << "!"; }
  ASSERT_TRUE(eventually([&] { return server_.document("d1")->content == "v2!"; }));
}

TEST_F(ServeTest, EditDuringAnUploadIsNotLost) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "v1", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "a.txt";
  ASSERT_EQ(read_file(file), "v1");
  server_.set_fault(Route::kUpdate, Fault{.delay = std::chrono::milliseconds(1500), .times = 1});
  write_file(file, "v2");
  // While "v2" is on its way, the user saves again.
  ASSERT_TRUE(eventually([&] { return !server_.requests().empty() && server_.requests().back().method == "PATCH"; }));
  write_file(file, "v3, la dernière");
  ASSERT_TRUE(eventually([&] { return server_.document("d1")->content == "v3, la dernière"; }))
      << serve.out() << serve.err();
  EXPECT_TRUE(eventually([&] { return field(file, "in_sync") == "1"; }));
  // The first upload was not taken as the file's state.
  EXPECT_NE(serve.err().find("Le fichier a changé pendant son envoi ; il repartira à sa prochaine fermeture. (0x80070179)"),
            std::string::npos)
      << serve.err();
}

TEST_F(ServeTest, EditorSaveByRenameUpdatesTheDocument) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "doc.txt", "old", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  ASSERT_EQ(read_file(w / "doc.txt"), "old");
  // As editors save: a temporary file, closed, then renamed over the document.
  write_file(w / ".doc.txt.swp", "saved by the editor");
  fs::rename(w / ".doc.txt.swp", w / "doc.txt");
  // After the rename the file keeps d1's identity, so the upload is an update of d1 and not a new
  // document.
  EXPECT_EQ(field(w / "doc.txt", "identity"), "d:d1");
  ASSERT_TRUE(eventually([&] { return server_.document("d1")->content == "saved by the editor"; }))
      << serve.out() << serve.err();
  EXPECT_TRUE(eventually([&] { return field(w / "doc.txt", "in_sync") == "1"; }));
  // The temporary never became a document, even once its quiet period is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server_.documents().size(), 1u);
  EXPECT_EQ(names_in(w), (std::set<std::string>{"doc.txt"}));
  EXPECT_EQ(serve.err(), "");
}

TEST_F(ServeTest, OtherProcessesCannotChangePlaceholderAttributes) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  start_serve();
  const fs::path file = sync_root() / "W" / "a.txt";
  EXPECT_EQ(field(file, "identity"), "d:d1");
  // Setting user.plenda or one of its named fields and removing user.plenda are all refused with
  // EPERM, and identity is unchanged afterwards.
  EXPECT_EQ(::setxattr(file.c_str(), "user.plenda", "identity=d:x", 12, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::removexattr(file.c_str(), "user.plenda"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::setxattr(file.c_str(), "user.plenda.in_sync", "1", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(field(file, "identity"), "d:d1");
  EXPECT_EQ(::setxattr(file.c_str(), "user.note", "x", 1, 0), 0);  // other attributes are the user's
}

TEST_F(ServeTest, HostileNamesStayInTheirFolder) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "../../evil.txt", "1", "d1");
  server_.add_document("w1", std::nullopt, "..", "2", "d2");
  server_.add_document("w1", std::nullopt, "a\nb\x01" "c", "3", "d3");
  server_.add_document("w1", std::nullopt, std::string(300, 'x'), "4", "d4");
  server_.add_document("w1", std::nullopt, "ok.txt", "5", "d5");
  start_serve();
  // Each hostile name becomes one plain entry of W: slashes and control bytes turn into
  // underscores, .. becomes sans-nom, and the 300-character name is not listed.
  EXPECT_EQ(names_in(sync_root() / "W"), (std::set<std::string>{".._.._evil.txt", "sans-nom", "a_b_c", "ok.txt"}));
  EXPECT_EQ(names_in(sync_root()), std::set<std::string>{"W"});
  // Nothing is written above the sync root.
  EXPECT_FALSE(fs::exists(sync_root().parent_path() / "evil.txt"));
  EXPECT_EQ(read_file(sync_root() / "W" / ".._.._evil.txt"), "1");
}

TEST_F(ServeTest, TheTokenIsNeverPrinted) {
  const std::string token = "jeton-TR3S-secret-42";
  // This profile replaces the fixture's own, so the token here is not the one the server accepts.
  write_file(dir_ / "hq.plendaprofile",
             R"({"instance_url":")" + server_.url() + R"(","token":")" + token + R"(","display_name":"Essai"})");
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  BackgroundProcess& serve = start_serve();  // every request refused: the server wants another token
  (void)names_in(sync_root());
  write_file(sync_root() / "nouveau.txt", "x");
  struct stat st;
  (void)::stat((sync_root() / "W").c_str(), &st);
  EXPECT_TRUE(eventually([&] { return serve.err().find("401 Unauthorized") != std::string::npos; }));
  EXPECT_EQ((serve.out() + serve.err()).find(token), std::string::npos) << serve.out() << serve.err();
  // The token is in no request target either.
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target.find(token), std::string::npos);

  // A token that cannot be sent ends the run, and the message does not quote it.
  write_file(dir_ / "hq.plendaprofile", R"({"instance_url":")" + server_.url() +
                                            R"(","token":"jeton-TR3S\nsecret-42","display_name":"Essai"})");
  // The newline in the token cannot go into an HTTP header, so serve ends with exit 1.
  const auto unusable = testing_support::run_process({PLENDA_SYNC_BIN, "serve"}, env());
  EXPECT_EQ(unusable.exit_status, 1);
  EXPECT_NE(unusable.err.find("ERR: failed to parse header value\n"), std::string::npos) << unusable.err;
  EXPECT_EQ((unusable.out + unusable.err).find("secret-42"), std::string::npos) << unusable.out << unusable.err;
}

TEST_F(ServeTest, AnotherUserCannotReachTheMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  server_.add_workspace("W", "w1");
  start_serve();
  // setpriv runs ls as uid and gid 65534 with no supplementary groups.
  const auto other = testing_support::run_process(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ls", sync_root().string()});
  EXPECT_NE(other.exit_status, 0);
  EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << other.err;
}

TEST_F(ServeTest, TimedRunsAndTheirOutput) {
  server_.add_workspace("W", "w1");
  // PLENDA_SERVE_SECS makes serve stop by itself: 0 right after startup, +2 after two seconds; the
  // second run finds the workspace the first created.
  for (const char* secs : {"0", "+2"}) {
    EnvChanges env = this->env();
    env["PLENDA_SERVE_SECS"] = secs;
    const auto start = std::chrono::steady_clock::now();
    const auto run = testing_support::run_process({PLENDA_SYNC_BIN, "serve"}, env);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const std::string path = sync_root().string();
    // n is the number of seconds as the output prints it, without the plus.
    const std::string n = secs[0] == '+' ? "2" : "0";
    const std::string seed = secs[0] == '+' ? "Seed racine: 1 workspace(s) déjà présents.\n"
                                            : "Seed racine: 1/1 workspace(s) créés.\n";
    EXPECT_EQ(run.out, "OK: sync root cfapi « Plenda » enregistré -> " + path + "\n" +
                           "Profil: Essai <" + server_.url() + ">\n" +
                           "OK: connecté au sync root « Plenda » -> " + path + "\n" + seed +
                           "    Ouvre ce dossier dans le gestionnaire de fichiers : les workspaces Plenda\n"
                           "    apparaissent en fichiers cloud à la demande.\n"
                           "    Write-back actif (modifications locales → Plenda).\n"
                           "    Service actif pendant " + n + "s…\n"
                           "Déconnecté (sync root reste enregistré).\n");
    EXPECT_EQ(run.err, "");
    if (n == "2") {
      EXPECT_GE(elapsed, std::chrono::seconds(2));
    }
  }
  // Disconnected: the folder holds the placeholder, unmounted.
  struct stat root_stat, parent_stat;
  ASSERT_EQ(::stat(sync_root().c_str(), &root_stat), 0);
  ASSERT_EQ(::stat(sync_root().parent_path().c_str(), &parent_stat), 0);
  // The same device as the parent means no mount is left on the sync root.
  EXPECT_EQ(root_stat.st_dev, parent_stat.st_dev);
  EXPECT_TRUE(fs::is_directory(sync_root() / "W"));
}

TEST_F(ServeTest, DaemonStopsCleanlyOnSigtermAndLeavesPlaceholders) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "lu.txt", "hydraté", "d1");
  server_.add_document("w1", std::nullopt, "pas-lu.txt", "jamais lu", "d2");
  BackgroundProcess& serve = start_serve();
  EXPECT_EQ(read_file(sync_root() / "W" / "lu.txt"), "hydraté");
  ASSERT_TRUE(fs::exists(sync_root() / "W" / "pas-lu.txt"));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_NE(serve.out().find("Déconnecté (sync root reste enregistré).\n"), std::string::npos);
  // The stored files: the read one whole, the other empty, never invented zeros.
  EXPECT_EQ(read_file(sync_root() / "W" / "lu.txt"), "hydraté");
  // The unread file is empty on disk while its size field still holds 9, the length of "jamais
  // lu".
  EXPECT_EQ(fs::file_size(sync_root() / "W" / "pas-lu.txt"), 0u);
  EXPECT_EQ(field(sync_root() / "W" / "pas-lu.txt", "size"), "9");
}

TEST_F(ServeTest, SecondServeIsRefusedWhileTheFirstRuns) {
  server_.add_workspace("A", "w1");
  server_.add_workspace("B", "w2");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  BackgroundProcess& first = start_serve();
  const auto second = testing_support::run_process({PLENDA_SYNC_BIN, "serve"}, env());
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_NE(second.err.find("ERR: "), std::string::npos) << second.err;
  // The refusal says the folder is already connected by another service and gives the code serve
  // prints.
  EXPECT_NE(second.err.find("déjà connectée par un autre service. (0x8007017A)"), std::string::npos) << second.err;
  // The first goes on, alone on the folder: one edit, one upload.
  EXPECT_EQ(testing_support::mounts_at(sync_root().string()), 1);
  write_file(sync_root() / "A" / "a.txt", "edited");
  EXPECT_TRUE(eventually([&] { return server_.document("d1")->content == "edited"; }));
  // One update shows only the first serve uploaded the edit.
  EXPECT_EQ(server_.document("d1")->updates, 1);
  EXPECT_EQ(first.err(), "");
  // Once it has stopped, the next one starts and finds its placeholders.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  BackgroundProcess& third = start_serve();
  // The third serve finds both workspaces already present and creates none.
  EXPECT_NE(third.out().find("Seed racine: 2 workspace(s) déjà présents.\n"), std::string::npos) << third.out();
}

TEST_F(ServeTest, RestartAfterKillDetachesTheStaleMount) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "A", "d1");
  BackgroundProcess& first = start_serve();
  first.signal(SIGKILL);
  first.wait();
  // After SIGKILL the dead mount answers ENOTCONN until the next serve detaches it.
  EXPECT_EQ(::open(sync_root().c_str(), O_RDONLY | O_DIRECTORY), -1);
  EXPECT_EQ(errno, ENOTCONN);
  start_serve();
  EXPECT_EQ(read_file(sync_root() / "W" / "a.txt"), "A");
}

TEST_F(ServeTest, NoProfileEndsTheRunAfterRegistration) {
  fs::remove(dir_ / "hq.plendaprofile");
  // With no verb the binary still registers the sync root before it looks for the profile.
  const auto run = testing_support::run_process({PLENDA_SYNC_BIN}, env());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "OK: sync root cfapi « Plenda » enregistré -> " + sync_root().string() + "\n");
  EXPECT_EQ(run.err, "ERR: profil introuvable: " + (dir_ / "hq.plendaprofile").string() +
                         " (No such file or directory (os error 2)). Déposez le .plendaprofile à cet "
                         "emplacement ou pointez PLENDA_PROFILE dessus.\n");
}

TEST_F(ServeTest, UnreachableServerKeepsTheServiceUp) {
  // Port 1 on loopback, where the request cannot be sent, so the seed and every listing fail.
  write_profile("http://127.0.0.1:1");
  BackgroundProcess& serve = start_serve();
  EXPECT_NE(serve.err().find("Seed racine échoué: error sending request for url (http://127.0.0.1:1/api/v1/"
                             "documents/workspaces?per_page=1000&page=1)"),
            std::string::npos)
      << serve.err();
  // Two listings, each failing and each empty; the wait below counts at least two logged
  // enumeration failures.
  EXPECT_TRUE(names_in(sync_root()).empty());
  EXPECT_TRUE(names_in(sync_root()).empty());
  EXPECT_TRUE(eventually([&] {
    const std::string err = serve.err();
    std::size_t count = 0;
    for (std::size_t at = err.find("FETCH_PLACEHOLDERS: énumération échouée"); at != std::string::npos;
         at = err.find("FETCH_PLACEHOLDERS: énumération échouée", at + 1)) {
      ++count;
    }
    return count >= 2;
  }));
  // Serve keeps running through the failures.
  EXPECT_TRUE(serve.running());
}

}  // namespace
}  // namespace plenda
