// Encodings for the parts of a request URL.

#ifndef PLENDA_CLIENT_URL_ENCODING_H_
#define PLENDA_CLIENT_URL_ENCODING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenda {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "k=v&k=v", a space as "+", every byte
// but ASCII letters, digits and "*-._" percent-encoded.
std::string form_urlencode(const QueryPairs& pairs);

// Makes `id` one path segment: a "/", "?", "#", "%", a space or a dot
// segment in it cannot change which resource the URL names. Ordinary ids
// (letters, digits, "-._~" and the other characters a segment may hold)
// stay as they are.
std::string encode_path_segment(std::string_view id);

}  // namespace plenda

#endif  // PLENDA_CLIENT_URL_ENCODING_H_
