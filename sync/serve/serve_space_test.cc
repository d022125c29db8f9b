// Freeing space and keeping documents on this device, asked of a running
// serve by the free, pin and unpin commands.

#include <sys/stat.h>

#include "sync/serve/serve_fixture.h"

namespace plenda {
namespace {

// Adds a helper that runs the plenda-sync binary with one verb and its paths in the fixture's
// environment, so free, pin and unpin reach the serve the test started.
class ServeSpaceTest : public ServeTest {
 protected:
  testing_support::ProcessResult run(const std::string& verb, const std::vector<fs::path>& paths) {
    std::vector<std::string> argv = {PLENDA_SYNC_BIN, verb};
    for (const fs::path& path : paths) argv.push_back(path.string());
    return testing_support::run_process(argv, env());
  }
};

// Four documents: read is read then freed, unread is never read, edited holds a local change that
// stays unsent, and pinned is pinned before free runs.
TEST_F(ServeSpaceTest, FreeLeavesNotInSyncAndPinnedDocumentsAlone) {
  const std::string content = random_bytes(300000, 41);
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  for (const char* id : {"read", "unread", "edited", "pinned"}) {
    server_.add_document("w1", "f1", std::string(id) + ".bin", content, id);
  }
  BackgroundProcess& serve = start_serve();
  const fs::path folder = sync_root() / "W" / "F";
  for (const char* name : {"read.bin", "edited.bin", "pinned.bin"}) ASSERT_TRUE(read_file(folder / name) == content);
  // From here on every update answers 500, so the change to edited.bin stays on this device.
  server_.set_fault(Route::kUpdate, Fault{.status = 500});
  write_file(folder / "edited.bin", "mine, not sent");
  // The write-back error in serve's stderr shows the upload was tried and refused before free
  // runs.
  ASSERT_TRUE(eventually([&] { return serve.err().find("write-back") != std::string::npos; }));
  ASSERT_EQ(run("pin", {folder / "pinned.bin"}).exit_status, 0);

  const auto freed = run("free", {folder});
  // Exit 1 because edited.bin was not handled, although the others in the folder were.
  EXPECT_EQ(freed.exit_status, 1);
  EXPECT_EQ(freed.out, "2 document(s) libéré(s).\n");
  EXPECT_EQ(freed.err, "non traité, modifications locales pas encore envoyées, contenu gardé : " +
                           (folder / "edited.bin").string() + "\n");
  struct stat st;
  ASSERT_EQ(::stat((folder / "read.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
  // The full logical size with zero blocks: the bytes are gone from disk while the file keeps its
  // length.
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(field(folder / "read.bin", "hydrated"), "0");
  EXPECT_EQ(field(folder / "pinned.bin", "hydrated"), "1");
  EXPECT_EQ(read_file(folder / "edited.bin"), "mine, not sent");
  // Freed, it is downloaded again, once, at its next read.
  EXPECT_EQ(downloads_of("read"), 1);
  EXPECT_TRUE(read_file(folder / "read.bin") == content);
  EXPECT_EQ(downloads_of("read"), 2);
  EXPECT_EQ(downloads_of("unread"), 0);
}

// Pinning the workspace reaches documents inside its subfolder and downloads each of them once.
TEST_F(ServeSpaceTest, PinDownloadsNowAndFreeWaitsForUnpin) {
  const std::string content = random_bytes(100000, 42);
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  server_.add_document("w1", "f1", "a.bin", content, "a");
  server_.add_document("w1", "f1", "b.bin", content, "b");
  start_serve();
  const fs::path folder = sync_root() / "W" / "F";
  const auto pinned = run("pin", {sync_root() / "W"});
  EXPECT_EQ(pinned.exit_status, 0) << pinned.err;
  EXPECT_EQ(pinned.out, "2 document(s) gardé(s) sur cet appareil.\n");
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(downloads_of(id), 1) << id;
    EXPECT_EQ(field(folder / (std::string(id) + ".bin"), "pinned"), "1");
    EXPECT_EQ(field(folder / (std::string(id) + ".bin"), "hydrated"), "1");
  }
  // A pinned document refuses free with exit 1 and stays hydrated; after unpin the same free
  // succeeds, and b.bin, still pinned, keeps its content.
  const auto refused = run("free", {folder / "a.bin"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("gardé sur cet appareil"), std::string::npos) << refused.err;
  EXPECT_EQ(field(folder / "a.bin", "hydrated"), "1");
  EXPECT_EQ(run("unpin", {folder / "a.bin"}).exit_status, 0);
  EXPECT_EQ(run("free", {folder / "a.bin"}).exit_status, 0);
  EXPECT_EQ(field(folder / "a.bin", "hydrated"), "0");
  EXPECT_EQ(field(folder / "b.bin", "hydrated"), "1");
}

TEST_F(ServeSpaceTest, NoServiceAndPathsOutsideTheSyncRoot) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.bin", "abc", "a");
  BackgroundProcess& serve = start_serve();
  // dir_ holds the sync root but is not inside it, so free refuses it by name.
  const auto outside = run("free", {dir_});
  EXPECT_EQ(outside.exit_status, 1);
  EXPECT_EQ(outside.err, "ERR: " + dir_.string() + " n'est pas dans le sync root " + sync_root().string() + "\n");
  // No path at all is exit 2, apart from the exit 1 of refused paths.
  EXPECT_EQ(run("free", {}).exit_status, 2);
  serve.signal(SIGTERM);
  ASSERT_EQ(serve.wait(), 0);
  // Once serve has exited cleanly, free finds no service for the root and exits 1.
  const auto stopped = run("free", {sync_root() / "W" / "a.bin"});
  EXPECT_EQ(stopped.exit_status, 1);
  EXPECT_EQ(stopped.err, "ERR: aucun service plenda-sync ne tourne pour " + sync_root().string() + "\n");
}

}  // namespace
}  // namespace plenda
