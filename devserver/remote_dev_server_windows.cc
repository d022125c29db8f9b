#include "devserver/remote_dev_server.h"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

namespace plenda::devserver {

namespace {

// Ends the whole test program with status 3 after a message on stderr; no method here returns an
// error to its caller.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "plenda-devserver-remote: %s\n", why.c_str());
  std::exit(3);
}

SOCKET connect_to_control() {
  const char* port = std::getenv("PLENDA_DEVSERVER_CONTROL");
  if (port == nullptr) give_up("PLENDA_DEVSERVER_CONTROL is not set (run the tests through scripts/test-windows)");
  // WSAStartup runs once per process, on the first connection; if it failed, no socket is made and
  // the check below gives up.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET s = started ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    give_up("cannot connect to the control port " + std::string(port));
  }
  return s;
}

}  // namespace

RemoteDevServer::RemoteDevServer(Options options) {
  socket_ = connect_to_control();
  // The remote answers "new" with the server's id and its token; "1" asks for HTTPS whatever the
  // certificate path holds.
  const remote::Words made = call({"new", options.cert_path.empty() ? "0" : "1"});
  id_ = made.at(0);
  token_ = made.at(1);
}

RemoteDevServer::~RemoteDevServer() {
  call({"delete", id_});
  closesocket(static_cast<SOCKET>(socket_));
}

remote::Words RemoteDevServer::call(remote::Words command) const {
  // Every command but "new" names its server in the second word; "new" is sent before there is an
  // id.
  if (command[0] != "new") command.insert(command.begin() + 1, id_);
  const std::string line = remote::encode_line(command);
  // The lock spans send and receive, so threads sharing this object never read each other's
  // answers.
  std::lock_guard lock(mutex_);
  const auto s = static_cast<SOCKET>(socket_);
  if (send(s, line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size())) {
    give_up("cannot send " + command[0]);
  }
  std::string answer;
  char buffer[65536];
  // An answer is one line, so reading stops at the newline that ends it.
  while (answer.empty() || answer.back() != '\n') {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) give_up("the control connection closed during " + command[0]);
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  answer.pop_back();
  auto words = remote::decode_line(answer);
  // On an "error" answer the second word is the remote's message; an undecodable answer is shown
  // raw instead.
  if (!words || words->empty() || (*words)[0] != "ok") {
    give_up(command[0] + " failed: " + (words && words->size() > 1 ? (*words)[1] : answer));
  }
  words->erase(words->begin());
  return std::move(*words);
}

Result<void> RemoteDevServer::start() {
  const remote::Words started = call({"start"});
  port_ = std::atoi(started.at(0).c_str());
  url_ = started.at(1);
  return {};
}

void RemoteDevServer::stop() { call({"stop"}); }

std::string RemoteDevServer::add_workspace(const std::string& label, std::string id) {
  return call({"add_workspace", label, std::move(id)}).at(0);
}

std::string RemoteDevServer::add_document(const std::string& workspace_id, const std::optional<std::string>& folder,
                                          const std::string& name, std::string content, std::string id) {
  return call({"add_document", workspace_id, folder ? "1" : "0", folder.value_or(""), name, std::move(content),
               std::move(id)})
      .at(0);
}

std::optional<StoredDocument> RemoteDevServer::document(const std::string& id) const {
  const remote::Words found = call({"document", id});
  if (found.at(0) != "1") return std::nullopt;
  StoredDocument document;
  document.id = id;
  document.name = found.at(1);
  document.workspace_id = found.at(2);
  if (found.at(3) == "1") document.folder_id = found.at(4);
  document.content = found.at(5);
  return document;
}

std::vector<LoggedRequest> RemoteDevServer::requests() const {
  const remote::Words words = call({"requests"});
  // Layout after "ok": the count, then for each request its method, target, body, header count and
  // that many name and value pairs, so one request with one header takes six words after the
  // count.
  std::vector<LoggedRequest> log(std::strtoul(words.at(0).c_str(), nullptr, 10));
  std::size_t at = 1;
  for (LoggedRequest& r : log) {
    r.method = words.at(at++);
    r.target = words.at(at++);
    r.body = words.at(at++);
    const std::size_t headers = std::strtoul(words.at(at++).c_str(), nullptr, 10);
    for (std::size_t i = 0; i < headers; ++i, at += 2) r.headers.emplace(words.at(at), words.at(at + 1));
  }
  return log;
}

std::size_t RemoteDevServer::clear_requests() { return std::strtoul(call({"clear_requests"}).at(0).c_str(), nullptr, 10); }

void RemoteDevServer::set_fault(Route route, Fault fault) {
  remote::Words command{"set_fault", std::to_string(static_cast<int>(route))};
  remote::append_fault(command, fault);
  call(std::move(command));
}

void RemoteDevServer::clear_faults() { call({"clear_faults"}); }

}  // namespace plenda::devserver
