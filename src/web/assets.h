// The page's files, embedded in the program when it is built (embed.cmake writes their bytes
// into a generated unit): the files of src/web/page under /page/, index.html also at /, and
// the chart library from Debian's libjs-dygraphs under /lib/.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

struct Asset {
    std::string_view path;        // as requested: /, /page/app.js, /lib/dygraph.min.js
    std::string_view contentType; // text/html; charset=utf-8, ...
    std::string_view etag;        // "SHA-1 of the bytes", for If-None-Match
    const unsigned char* data;
    std::size_t size;
};

// The asset served at path, or null.
const Asset* FindAsset(std::string_view path);
// Every embedded asset.
const Asset* AssetsBegin();
const Asset* AssetsEnd();

} // namespace web
