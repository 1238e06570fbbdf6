// Files embedded in a program when it is built: kv_embed_files (embed.cmake) writes their bytes
// into a generated unit with a function that gives their table, which a Site serves.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace web {

struct Asset {
    std::string_view path;        // as requested: /, /page/app.js, /lib/dygraph.min.js
    std::string_view contentType; // text/html; charset=utf-8, ...
    std::string_view etag;        // "SHA-1 of the bytes", for If-None-Match
    const unsigned char* data;
    std::size_t size;
};

using Assets = std::span<const Asset>;

// The asset served at path, or null.
const Asset* FindAsset(Assets assets, std::string_view path);

} // namespace web
