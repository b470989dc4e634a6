// The tree beneath the output directory. Every file and directory an
// archive makes is reached from a handle on the output directory one
// component at a time, never through a symbolic link.
#include "zavOutputTree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qelWipe.h"

namespace {

// Owns one file descriptor and closes it when destroyed or reset to another. Copying is deleted,
// so only one owner ever closes it. release() gives the descriptor away without closing it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// O_PATH gives a handle usable only as a starting point for the *at calls, so it needs no read
// permission. O_DIRECTORY makes the open fail on anything that is not a directory.
constexpr int kDirectoryHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openDirectoryBeneath(int parent, const std::string &component)
{
    // With O_NOFOLLOW a component that is a symbolic link is not followed. Combined with
    // O_DIRECTORY, the open then returns -1.
    return ::openat(parent, component.c_str(), kDirectoryHandleFlags | O_NOFOLLOW);
}

}  // namespace

// Empty components are dropped, and the views point into the argument. For example, "a//b/" gives
// "a" then "b", a leading "/" is lost, and "" gives no parts.
std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int openDirectoryHandle(const char *path)
{
    return ::open(path, kDirectoryHandleFlags);
}

bool nameIsUnsafe(int outputDirectoryFd, const char *name)
{
    if (outputDirectoryFd < 0)
        return false;
    const std::vector<std::string_view> parts = splitPath(name);
    std::string partial;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!partial.empty())
            partial += '/';
        partial.append(parts[i]);
        struct stat info {};
        // Each growing prefix is checked with lstat-like semantics: "a", then "a/b", and so on.
        if (::fstatat(outputDirectoryFd, partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;  // the rest does not exist yet
        if (S_ISLNK(info.st_mode))
            return true;
        // Only the final component may already exist, and then only as a regular file or a
        // directory.
        if (i + 1 == parts.size())
            return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
        if (!S_ISDIR(info.st_mode))
            return false;  // creation beneath a file fails by itself
    }
    return false;
}

std::FILE *createFileBeneath(int outputDirectoryFd, const char *name)
{
    if (outputDirectoryFd < 0) {
        errno = ENOTDIR;
        return nullptr;
    }
    std::vector<std::string_view> parts = splitPath(name);
    if (parts.empty()) {
        errno = EISDIR;
        return nullptr;
    }
    // The walk works on a duplicate, so closing its handles never closes the caller's output
    // directory.
    Descriptor directory(::dup(outputDirectoryFd));
    if (directory.get() < 0)
        return nullptr;
    // Every component but the last is opened as a directory relative to the previous one. A
    // missing directory fails here, because nothing is created.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openDirectoryBeneath(directory.get(), std::string(parts[i]));
        if (next < 0)
            return nullptr;
        directory.reset(next);
    }
    Descriptor file(::openat(directory.get(), std::string(parts.back()).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    std::FILE *stream = ::fdopen(file.get(), "wb");
    // On success fdopen owns the descriptor, so it is released. On failure the Descriptor still
    // closes it.
    if (stream != nullptr)
        file.release();
    return stream;
}

bool entryNameClimbs(const char *name)
{
    for (std::string_view part : splitPath(name))
        if (part == "..")
            return true;
    return false;
}

int makeDirectories(const char *base, const char *relative, CreatedPath **created)
{
    if (base == nullptr || relative == nullptr)
        return -1;
    std::string_view baseView(base);
    std::string prefix(baseView);
    // A trailing slash is removed so that joined paths get exactly one separator. For base "/out/"
    // and relative "a/b", this records "/out/a" and then "/out/a/b".
    if (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    // An empty prefix means the base was "/", so the root itself is opened.
    Descriptor directory(openDirectoryHandle(prefix.empty() ? "/" : prefix.c_str()));
    if (directory.get() < 0)
        return errno == EACCES ? 1 : -1;
    for (std::string_view part : splitPath(relative)) {
        if (part == "..")
            return -1;
        const std::string component(part);
        prefix += '/';
        prefix += component;
        if (::mkdirat(directory.get(), component.c_str(), 0700) == 0) {
            // Made by this call, so a rollback may take it again; one that
            // was there before is never listed.
            if (created != nullptr) {
                // Newest-first order means the rollback removes "/out/a/b" before "/out/a".
                if (recordCreatedPath(created, prefix.c_str()) != QELError_NoErr)
                    return -1;
                (*created)->isDirectory = 1;
            }
        } else if (errno != EEXIST && errno != EACCES) {
            return -1;
        }
        // Descend without following links, so that a link planted in the
        // tree cannot carry the directories somewhere else.
        int next = openDirectoryBeneath(directory.get(), component);
        if (next < 0)
            return errno == EACCES ? 1 : -1;
        directory.reset(next);
    }
    return 1;
}

QELStatus recordCreatedPath(CreatedPath **head, const char *path)
{
    if (head == nullptr || path == nullptr)
        return QELError_BadParams;
    // calloc leaves isDirectory at 0, so the node counts as a file until the caller sets the
    // field.
    auto *node = static_cast<CreatedPath *>(std::calloc(1, sizeof(CreatedPath)));
    if (node == nullptr)
        return QELError_OutOfMemory;
    const std::size_t length = std::strlen(path);
    node->path = static_cast<char *>(std::calloc(length + 1, 1));
    if (node->path == nullptr) {
        std::free(node);
        return QELError_OutOfMemory;
    }
    std::memcpy(node->path, path, length);
    node->next = *head;
    *head = node;
    return QELError_NoErr;
}

void rollbackCreatedPaths(CreatedPath *head)
{
    // Nodes are visited newest-first, so a child is removed before its parent. Results of rmdir
    // and unlink are ignored. Every node is freed, including those marked kPreexistingDirectory.
    while (head != nullptr) {
        CreatedPath *next = head->next;
        if (head->isDirectory == kPreexistingDirectory) {
            // Not this run's to remove.
        } else if (head->isDirectory) {
            ::rmdir(head->path);
        } else {
            ::unlink(head->path);
        }
        // The path is wiped before its memory is released.
        qelSecureWipe(head->path, std::strlen(head->path) + 1);
        std::free(head->path);
        std::free(head);
        head = next;
    }
}
