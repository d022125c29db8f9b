// plenda-devserver-remote: stand-in servers on loopback for a test program
// that cannot link them (a Windows test under Wine), driven over a control
// connection with the line protocol of devserver/remote_protocol.h.
//
//   plenda-devserver-remote
//
// Prints "CONTROL: {port}" once it listens on 127.0.0.1, then serves any
// number of control connections, each with servers of its own that end with
// the connection. Stops on SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "devserver/dev_server.h"
#include "devserver/remote_protocol.h"

namespace plenda::devserver::remote {
namespace {

// A self-signed certificate for 127.0.0.1, made once: no authority signed
// it, so clients must refuse it.
bool make_certificate(const std::string& dir) {
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/tls.key -out " + dir +
                              "/tls.crt -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                              "2>/dev/null";
  return std::system(command.c_str()) == 0;
}

class Session {
 public:
  // Runs one decoded command and returns the answer words, first "ok" or "error"; every command
  // but "new" must name an existing server of this session in its second word.
  Words run(const Words& request) {
    const std::string& command = request[0];
    if (command == "new") return make(request.size() > 1 && request[1] == "1");
    if (request.size() < 2 || servers_.count(request[1]) == 0) return {"error", "no such server"};
    DevServer& server = *servers_.at(request[1]);
    // A word past the end reads as empty, so a missing trailing id asks the server to generate
    // one.
    const auto arg = [&](std::size_t i) { return i < request.size() ? request[i] : std::string(); };
    if (command == "start") {
      auto started = server.start();
      if (!started) return {"error", started.error().one_line()};
      return {"ok", std::to_string(server.port()), server.url()};
    }
    // The comma operator runs the call and then answers "ok"; delete only reaches an id already
    // found above.
    if (command == "stop") return server.stop(), Words{"ok"};
    if (command == "delete") return servers_.erase(request[1]), Words{"ok"};
    if (command == "add_workspace") return {"ok", server.add_workspace(arg(2), arg(3))};
    if (command == "add_document") {
      const std::optional<std::string> folder = arg(3) == "1" ? std::optional(arg(4)) : std::nullopt;
      return {"ok", server.add_document(arg(2), folder, arg(5), arg(6), arg(7))};
    }
    if (command == "document") return document(server, arg(2));
    if (command == "requests") return requests(server);
    if (command == "clear_requests") return {"ok", std::to_string(server.clear_requests())};
    if (command == "clear_faults") return server.clear_faults(), Words{"ok"};
    if (command == "set_fault") {
      // The fault's words follow the command, the server id and the route number, so they start at
      // index 3.
      std::size_t at = 3;
      auto fault = read_fault(request, at);
      if (!fault) return {"error", "bad fault"};
      // The route travels as the number of its Route enumerator, as RemoteDevServer::set_fault
      // sends it.
      server.set_fault(static_cast<Route>(std::atoi(arg(2).c_str())), std::move(*fault));
      return {"ok"};
    }
    return {"error", "unknown command " + command};
  }

 private:
  Words make(bool https) {
    Options options;
    if (https) {
      // The certificate is made once per process and shared by every HTTPS server of every
      // connection; if making it fails, the empty dir stays and each later HTTPS request gets the
      // same error.
      static const std::string dir = [] {
        char pattern[] = "/tmp/plenda-remote-tls-XXXXXX";
        const char* made = mkdtemp(pattern);
        return made && make_certificate(made) ? std::string(made) : std::string();
      }();
      if (dir.empty()) return {"error", "cannot make a certificate with openssl"};
      options.cert_path = dir + "/tls.crt";
      options.key_path = dir + "/tls.key";
    }
    // Ids count from 1 within each connection, so they are unique only among this session's
    // servers.
    const std::string id = std::to_string(++last_id_);
    auto server = std::make_unique<DevServer>(options);
    const std::string token = server->token();
    // The session owns its servers; they are destroyed with it when the connection ends.
    servers_[id] = std::move(server);
    return {"ok", id, token};
  }

  static Words document(const DevServer& server, const std::string& id) {
    auto found = server.document(id);
    if (!found) return {"ok", "0"};
    return {"ok", "1", found->name, found->workspace_id, found->folder_id ? "1" : "0", found->folder_id.value_or(""),
            found->content};
  }

  static Words requests(const DevServer& server) {
    const auto log = server.requests();
    Words out{"ok", std::to_string(log.size())};
    for (const auto& r : log) {
      out.insert(out.end(), {r.method, r.target, r.body, std::to_string(r.headers.size())});
      for (const auto& [name, value] : r.headers) out.insert(out.end(), {name, value});
    }
    return out;
  }

  int last_id_ = 0;
  std::map<std::string, std::unique_ptr<DevServer>> servers_;
};

// Reads whatever arrives, answers each complete line in order and keeps a partial line in pending
// until its newline comes; end of stream or a read error ends the session.
void serve_connection(int fd) {
  Session session;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      auto request = decode_line(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      // A line that is not hex or has no words gets an error answer without reaching the session.
      const Words answer = request && !request->empty() ? session.run(*request) : Words{"error", "bad line"};
      const std::string line = encode_line(answer);
      // write may send less than asked, so the loop resumes from what was sent.
      for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t w = ::write(fd, line.data() + sent, line.size() - sent);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace plenda::devserver::remote

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for the
  // CONTROL line.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("plenda-devserver-remote");
    return 1;
  }
  std::printf("CONTROL: %d\n", ntohs(address.sin_port));
  // Flushed at once so a process reading stdout through a pipe sees the port before it connects.
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    // Each connection gets its own detached thread and session; a failed accept is skipped and the
    // loop keeps listening.
    if (fd >= 0) std::thread(plenda::devserver::remote::serve_connection, fd).detach();
  }
}
