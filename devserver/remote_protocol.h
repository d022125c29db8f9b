// The line protocol between a test that cannot link the stand-in server (a
// Windows test program under Wine) and plenda-devserver-remote, which runs
// stand-in servers natively on loopback for it.
//
// Each request and each answer is one line of words separated by spaces,
// every word hex-encoded so that any bytes travel. A request's first word
// names the command; an answer's first word is "ok" or "error".

#ifndef PLENDA_DEVSERVER_REMOTE_PROTOCOL_H_
#define PLENDA_DEVSERVER_REMOTE_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/dev_server.h"

namespace plenda::devserver::remote {

using Words = std::vector<std::string>;

// The words as one line, ending in "\n".
std::string encode_line(const Words& words);
// A line without its "\n"; nothing when a word is not hex.
std::optional<Words> decode_line(std::string_view line);

// A fault as words and back (decoding reads from `at` and advances it).
void append_fault(Words& words, const Fault& fault);
std::optional<Fault> read_fault(const Words& words, std::size_t& at);

}  // namespace plenda::devserver::remote

#endif  // PLENDA_DEVSERVER_REMOTE_PROTOCOL_H_
