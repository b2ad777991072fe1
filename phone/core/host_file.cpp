#include "host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>

#include <fmt/format.h>

#include "text.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Closes the descriptor however the function that opened it leaves.
class Descriptor {
 public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may only give here.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

 private:
    int fd_;
};

// Writes all of bytes, or gives the errno of the write that failed.
int WriteAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Creates a new file beside target under a name no one else holds. It is
// made exclusively, so a file or a link already under that name is never
// written through, with the permissions the umask gives a new file.
int CreateTemporary(const fs::path &target, std::string &name) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = (folder / fmt::format(".{}.{}-{:08x}", target.filename().string(), ::getpid(), random() ^ counter++)).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

HostFileError::HostFileError(const fs::path &file, const std::string &fault)
    : std::runtime_error(OneLine(fmt::format("{}: {}", file.string(), fault))), fault_(OneLine(fault)) {}

std::vector<uint8_t> ReadHostFile(const fs::path &file, uint64_t max_bytes) {
    // Not blocking: a named pipe is refused below rather than waited on.
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw HostFileError(file, "cannot be opened: " + Reason(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw HostFileError(file, "cannot be read: " + Reason(errno));
    if (S_ISDIR(st.st_mode)) throw HostFileError(file, "is a folder, not a regular file");
    if (!S_ISREG(st.st_mode)) throw HostFileError(file, "not a regular file");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes) throw HostFileError(file, fmt::format("too large: {} bytes, at most {}", size, max_bytes));

    // One byte more than the size, to notice a file that grows while read.
    std::vector<uint8_t> bytes(size + 1);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw HostFileError(file, "cannot be read: " + Reason(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done > max_bytes) throw HostFileError(file, fmt::format("too large: more than {} bytes", max_bytes));
    }
    bytes.resize(done);
    return bytes;
}

void WriteHostFile(const fs::path &file, const std::vector<uint8_t> &bytes) {
    auto fail = [&](const std::string &fault) { return HostFileError(file, fault); };

    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;  // through any link
    if (exists && S_ISDIR(st.st_mode)) throw fail("is a folder, not a file");
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/stdout among them) cannot be replaced,
        // only written.
        Descriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) throw fail("cannot be opened for writing: " + Reason(errno));
        if (const int error = WriteAll(fd.get(), bytes)) throw fail("cannot be written: " + Reason(error));
        if (fd.close() != 0) throw fail("cannot be written: " + Reason(errno));
        return;
    }

    // A link is edited through: its target is what gets replaced.
    fs::path target = file;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
        target = fs::weakly_canonical(file, ec);
        if (ec) throw fail("cannot follow the link: " + ec.message());
    }

    // A fresh file beside the target, so the rename stays on one file
    // system; the replacement keeps the permissions of the file it replaces.
    std::string temporary;
    Descriptor fd(CreateTemporary(target, temporary));
    if (fd.get() < 0) throw fail("cannot be written: " + Reason(errno));
    auto discard = [&](const std::string &fault) {
        ::unlink(temporary.c_str());
        return fail(fault);
    };
    if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) throw discard("cannot be written: " + Reason(errno));
    if (const int error = WriteAll(fd.get(), bytes)) throw discard("cannot be written: " + Reason(error));
    if (::fsync(fd.get()) != 0) throw discard("cannot be written: " + Reason(errno));
    if (fd.close() != 0) throw discard("cannot be written: " + Reason(errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw discard("cannot be replaced: " + Reason(errno));
}

std::filesystem::path ResolvedPath(const std::filesystem::path &path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (resolved.filename().empty() && resolved.has_parent_path()) resolved = resolved.parent_path();
    return resolved;
}

std::string InputFault(const std::exception &error) {
    if (dynamic_cast<const std::bad_alloc *>(&error) || dynamic_cast<const std::length_error *>(&error)) {
        return "too large: it needs more memory than the phone may use";
    }
    return error.what();
}

}  // namespace phone
