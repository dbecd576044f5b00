// The file helpers of support.h: temporary directories, whole files,
// permissions and named pipes, all by UTF-8 path.

#include "support_internal.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace pixtab_test {

// fs::u8path reads the string as UTF-8 on every platform, so non-ASCII names reach Windows'
// wide-character file calls intact.
fs::path fsPath(const std::string &path)
{
    return fs::u8path(path);
}

TempDir::TempDir()
{
    const fs::path base = fs::temp_directory_path();
    std::random_device random;
    // create_directory returns false when the name exists, so up to 100 random names are tried.
    // Other errors throw filesystem_error at once.
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[32];
        std::snprintf(name, sizeof name, "pixtab-test-%08x", static_cast<unsigned>(random()));
        const fs::path candidate = base / name;
        if (fs::create_directory(candidate)) {
            path_ = candidate.u8string();
            return;
        }
    }
    throw std::runtime_error("no fresh directory could be made in " + base.u8string());
}

TempDir::~TempDir()
{
    // A test may have taken permissions away; give them back so that
    // everything can be removed.
    std::error_code ec;
    const fs::path top = fsPath(path_);
    // Owner rights go on the top first so the iterator can enter it. Every call takes ec, so the
    // destructor never throws; an iterator error only ends the loop, and remove_all is still
    // tried.
    fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // fs::permissions follows links, so links are skipped to leave their targets, possibly
        // outside the directory, untouched.
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(top, ec);
}

std::string TempDir::operator/(const std::string &name) const
{
    // Always joins with "/", which Windows also accepts as a separator.
    return path_ + "/" + name;
}

void writeFile(const std::string &path, const std::string &bytes)
{
    // Binary mode writes the bytes exactly, with no "\n" to "\r\n" change on Windows; trunc drops
    // any earlier content.
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Reads the whole file byte for byte; an empty file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool pathExists(const std::string &path)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing; any error gives
    // a status that exists() reports as false.
    return fs::exists(fs::symlink_status(fsPath(path), ec));
}

bool isDirectory(const std::string &path)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(fsPath(path), ec));
}

bool isRegularFile(const std::string &path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(fsPath(path), ec));
}

void makeDirectory(const std::string &path)
{
    std::error_code ec;
    // create_directory also returns false for a path that already exists, so that throws too.
    if (!fs::create_directory(fsPath(path), ec))
        throw std::runtime_error("cannot make directory " + path + ": " + ec.message());
}

void setPermissions(const std::string &path, unsigned mode)
{
    // mode is cut to the twelve bits of perms::mask and replaces the old bits; the overload
    // without ec throws on failure.
    fs::permissions(fsPath(path), static_cast<fs::perms>(mode) & fs::perms::mask,
                    fs::perm_options::replace);
}

std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(fsPath(path)))
        names.push_back(entry.path().filename().u8string());
    // directory_iterator gives no fixed order, hence the sort; it throws if path cannot be opened.
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
// Looked up once and cached. found stays false when there is no nobody, or when it has uid 0,
// since such a user would pass the permission bits anyway.
const Unprivileged &unprivilegedUser()
{
    static const Unprivileged user = [] {
        Unprivileged u;
        if (const passwd *entry = getpwnam("nobody"); entry != nullptr && entry->pw_uid != 0) {
            u.found = true;
            u.uid = entry->pw_uid;
            u.gid = entry->pw_gid;
        }
        return u;
    }();
    return user;
}
#endif

const char *permissionsObstacle()
{
#ifdef _WIN32
    return "Windows has no Unix permission bits";
#else
    // Only root needs another user; any other user is already held back by the permission bits.
    if (geteuid() == 0 && !unprivilegedUser().found)
        return "root ignores file permissions, and there is no user nobody to run the program as";
    return nullptr;
#endif
}

void handOver(const std::string &path)
{
#ifndef _WIN32
    if (geteuid() != 0)
        return;
    const Unprivileged &user = unprivilegedUser();
    auto give = [&user](const fs::path &p) {
        // lchown changes a link itself, not its target, and the recursive iterator does not
        // descend through directory links, so nothing outside path is handed over.
        if (lchown(p.c_str(), user.uid, user.gid) != 0)
            throw std::runtime_error("chown " + p.u8string() + ": " + std::strerror(errno));
    };
    give(fsPath(path));
    for (const auto &entry : fs::recursive_directory_iterator(fsPath(path)))
        give(entry.path());
#else
    (void)path;
#endif
}

const char *fifoObstacle()
{
#ifdef _WIN32
    return "Windows has no named pipes in the file system";
#else
    return nullptr;
#endif
}

void makeFifo(const std::string &path)
{
#ifdef _WIN32
    throw std::runtime_error(std::string(fifoObstacle()) + ": " + path);
#else
    // Mode 0600 lets only the owner read or write; an existing path makes mkfifo fail.
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
#endif
}

}  // namespace pixtab_test
