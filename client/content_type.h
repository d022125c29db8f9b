// The content type of an upload, chosen from the file name alone.

#ifndef PLENDA_CLIENT_CONTENT_TYPE_H_
#define PLENDA_CLIENT_CONTENT_TYPE_H_

#include <string>
#include <string_view>

namespace plenda {

// Looks up the text after the last "." (the whole name when it has none),
// lower-cased in ASCII, in a fixed table; "application/octet-stream" for
// anything else.
std::string content_type_for(std::string_view file_name);

}  // namespace plenda

#endif  // PLENDA_CLIENT_CONTENT_TYPE_H_
