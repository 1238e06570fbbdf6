/*
 * Keeps one access token per user in a file under the user's config folder. KeptTokenPath picks
 * that file from the environment. KeptToken either creates it or reads it: when the file is
 * missing it makes the folder, draws a RandomToken and writes it through WriteNew. When the file
 * exists, on POSIX it is refused if group or other permission bits are set; otherwise it is read,
 * trimmed and checked with TokenProblem.
 */
#include "kept_token.h"

#include "site.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace serve {

std::string KeptTokenPath()
{
#ifdef _WIN32
    const char* appData = std::getenv("APPDATA");
    return std::string(appData ? appData : ".") + "\\kv31ctl\\serve-token";
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CONFIG_HOME counts only as an absolute path; with HOME unset as well, the base becomes
    // "/.config".
    const std::string base = xdg && *xdg == '/' ? std::string(xdg) : std::string(home ? home : "") + "/.config";
    return base + "/kv31ctl/serve-token";
#endif
}

namespace {

// Writes a new token to a file that did not exist, created for its owner alone.
bool WriteNew(const std::string& path, const std::string& token, std::string& error)
{
#ifdef _WIN32
    // The profile folder is the user's own: its permissions keep other users out.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << token << '\n';
    out.close();
    if (!out) {
        error = path + ": cannot be written";
        return false;
    }
    return true;
#else
    // O_EXCL fails if the file appeared after the exists check, so an existing token is never
    // overwritten; O_NOFOLLOW refuses a symlink at the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = token + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = path + ": cannot be written";
        ::unlink(path.c_str());
        return false;
    }
    return true;
#endif
}

} // namespace

std::string KeptToken(const std::string& path, std::string& error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        const fs::path folder = fs::path(path).parent_path();
        if (!folder.empty() && !fs::exists(folder, ec)) {
#ifdef _WIN32
            fs::create_directories(folder, ec);
#else
            // Made for the user alone: the folder holds a key.
            fs::create_directories(folder.parent_path(), ec);
            // Only the last folder gets 0700; its parents keep default permissions. EEXIST is
            // accepted because the folder may have appeared since the check.
            if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                ec = std::error_code(errno, std::generic_category());
#endif
            if (ec) {
                error = folder.string() + ": " + ec.message();
                return {};
            }
        }
        const std::string token = web::RandomToken();
        if (!WriteNew(path, token, error))
            return {};
        return token;
    }
#ifndef _WIN32
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return {};
    }
    // Any group or other bit refuses the file: mode 0640 & 077 = 040, which is nonzero.
    if ((st.st_mode & 077) != 0) {
        error = path + ": other users may read it; make it private (chmod 600) or delete it for a new token";
        return {};
    }
#endif
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = path + ": cannot be read";
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    // Trim drops the newline that WriteNew wrote after the token.
    const std::string token(Trim(text.str()));
    if (const std::string problem = web::TokenProblem(token); !problem.empty()) {
        error = path + ": " + problem + "; delete it for a new token";
        return {};
    }
    return token;
}

} // namespace serve
