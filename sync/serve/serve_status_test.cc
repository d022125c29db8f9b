// plenda-sync status beside a real serve: what is on disk and what waits to
// go up, with the server there, away and back, and with no service.

#include "sync/serve/serve_fixture.h"
#include "testing/subprocess.h"

namespace plenda {
namespace {

class ServeStatusTest : public ServeTest {
 protected:
  // Each call also checks that the server token appears on neither stream, so every test below
  // covers that rule.
  testing_support::ProcessResult status() {
    auto result = testing_support::run_process({PLENDA_SYNC_BIN, "status"}, env());
    EXPECT_EQ(result.out.find(server_.token()), std::string::npos) << "the token is never shown";
    EXPECT_EQ(result.err.find(server_.token()), std::string::npos) << "the token is never shown";
    return result;
  }
  // The three lines every report starts with: the folder, the given service state, and the
  // profile's display name with the server URL.
  std::string head(const std::string& service) const {
    return "Dossier: " + sync_root().string() + "\nService: " + service + "\nProfil: Essai <" + server_.url() + ">\n";
  }
};

TEST_F(ServeStatusTest, TellsWhatWaitsBeforeAndAfterTheUpload) {
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  server_.add_document("w1", std::nullopt, "a.txt", "v1", "d1");
  server_.add_document("w1", "f1", "b.txt", "bbb", "d2");
  server_.add_document("w1", std::nullopt, "jamais lu.txt", "0123456789", "d3");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  ASSERT_EQ(read_file(w / "a.txt"), "v1");
  ASSERT_EQ(read_file(w / "F" / "b.txt"), "bbb");
  ASSERT_TRUE(eventually([&] { return field(w / "F" / "b.txt", "hydrated") == "1"; }));
  write_file(sync_root() / "hors workspace.txt", "reste local");  // never sent: not waiting

  auto synced = status();
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  // 5 octets is a.txt (2) plus b.txt (3), the two hydrated documents; jamais lu.txt, never read,
  // is not counted on disk.
  EXPECT_EQ(synced.out, head("actif") + "Sur le disque: 2 documents, 5 octets\nTout est synchronisé.\n");
  EXPECT_EQ(synced.err, "");
  EXPECT_EQ(downloads_of("d3"), 0) << "status downloaded a document";
  EXPECT_EQ(field(w / "jamais lu.txt", "hydrated"), "0");

  // Server away: an edit and a new file wait, and status says so.
  server_.stop();
  // With the server stopped, both write-backs fail, which the wait below sees in serve's stderr,
  // so both stay pending.
  write_file(w / "a.txt", "v2 locale");
  write_file(w / "F" / "nouveau.txt", "n");
  ASSERT_TRUE(eventually([&] {
    return serve.err().find("write-back " + (w / "F" / "nouveau.txt").string() + ": ") != std::string::npos &&
           serve.err().find("write-back " + (w / "a.txt").string() + ": ") != std::string::npos;
  })) << serve.err();
  auto waiting = status();
  // Exit 1 whenever something waits to go up.
  EXPECT_EQ(waiting.exit_status, 1) << waiting.err;
  // 12 octets is "v2 locale" (9) plus "bbb" (3); nouveau.txt only waits and is not yet a document
  // on disk.
  EXPECT_EQ(waiting.out, head("actif") +
                             "Sur le disque: 2 documents, 12 octets\n"
                             "En attente d'envoi au serveur: 2 fichiers\n"
                             "    nouveau  W/F/nouveau.txt\n"
                             "    modifié  W/a.txt\n");

  // Back: the next closes send both, and nothing waits any more.
  ASSERT_TRUE(server_.start());
  close_after_writing(w / "a.txt");
  close_after_writing(w / "F" / "nouveau.txt");
  ASSERT_TRUE(eventually([&] {
    return server_.document("d1")->content == "v2 locale" && field(w / "F" / "nouveau.txt", "in_sync") == "1" &&
           field(w / "a.txt", "in_sync") == "1";
  }));
  auto uploaded = status();
  EXPECT_EQ(uploaded.exit_status, 0) << uploaded.err;
  // 13 octets is 9 plus 3 plus the single byte of nouveau.txt, now a document of its own.
  EXPECT_EQ(uploaded.out, head("actif") + "Sur le disque: 3 documents, 13 octets\nTout est synchronisé.\n");
}

TEST_F(ServeStatusTest, ReadsTheFolderWhenNoServiceRuns) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "v1", "d1");
  server_.add_document("w1", std::nullopt, "b.txt", "bbbb", "d2");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  ASSERT_EQ(read_file(w / "a.txt"), "v1");
  ASSERT_TRUE(eventually([&] { return field(w / "a.txt", "hydrated") == "1"; }));
  ASSERT_TRUE(fs::exists(w / "b.txt"));
  serve.signal(SIGTERM);
  // Waits for the clean exit, so the status below finds no service.
  ASSERT_TRUE(serve.wait_for_exit(std::chrono::seconds(30)));

  auto stopped = status();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  // 1 document, 2 octets: only a.txt was hydrated; b.txt exists but was never read.
  EXPECT_EQ(stopped.out, head("aucun service ne sert ce dossier") +
                             "Sur le disque: 1 document, 2 octets\nTout est synchronisé.\n");

  // Written while no service runs: the next serve sends them, so they wait.
  write_file(w / "b.txt", "hors ligne");
  write_file(w / "c.txt", "nouveau");
  auto waiting = status();
  EXPECT_EQ(waiting.exit_status, 1) << waiting.err;
  // 12 octets is a.txt's 2 plus b.txt's "hors ligne" (10); c.txt is new and waits without counting
  // as a document.
  EXPECT_EQ(waiting.out, head("aucun service ne sert ce dossier") +
                             "Sur le disque: 2 documents, 12 octets\n"
                             "En attente d'envoi au serveur: 2 fichiers\n"
                             "    modifié  W/b.txt\n"
                             "    nouveau  W/c.txt\n");

  // No profile: the rest is still told, and the missing profile named.
  fs::remove(dir_ / "hq.plendaprofile");
  auto no_profile = status();
  EXPECT_EQ(no_profile.exit_status, 1);
  EXPECT_EQ(no_profile.out.find("Profil: "), std::string::npos);
  // rfind at 0 checks only that the error starts with the missing profile's path.
  EXPECT_EQ(no_profile.err.rfind("profil introuvable: " + (dir_ / "hq.plendaprofile").string(), 0), 0u)
      << no_profile.err;
}

// No serve is started, so the sync root cannot be read; status fails with nothing on stdout.
TEST_F(ServeStatusTest, NoSyncRootIsAnError) {
  auto result = status();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("ERR: lecture impossible : " + sync_root().string(), 0), 0u) << result.err;
}

}  // namespace
}  // namespace plenda
