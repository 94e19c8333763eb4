/*
 * Finds, reads and, where allowed, creates the 32-byte key file, and derives from it the key for
 * the task handles of one service. handleKeyFor runs the chain: handleKeyFile picks the path,
 * loadHandleKeyFile reads or creates the file, and deriveHandleKey mixes in the API base URL. The
 * creating step never hands on its own bytes; the file is read again, so processes that race end
 * up with the same key. Stack buffers wipe themselves, but a returned string is the caller's to
 * wipe.
 */
#include "halvo/mcp/handle_key.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "halvo/base/text.hpp"
#include "halvo/config.hpp"
#include "halvo/paths.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kAppFolder = "halvo-cua";
constexpr std::string_view kKeyFileName = "mcp-handle.key";
// What the file's key signs here: the handles of one service, by its URL.
constexpr std::string_view kDerivationLabel = "halvo-cua-mcp handle key v1\n";

std::string systemText(int e) {
  return std::error_code(e, std::generic_category()).message();
}

Error keyError(const std::string& path, std::string_view why) {
  return Error("cannot sign or verify task handles: key file " + path + " " + std::string(why));
}

// Closes its descriptor at the end of the scope; -1 means it holds none. It must not be copied, or
// the same descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Key bytes on the stack are wiped on every way out.
struct Wiped {
  std::array<unsigned char, kHandleKeyFileBytes> bytes{};
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string octalMode(mode_t mode) {
  // The mask leaves at most four octal digits, so eight bytes hold them and the terminator. A
  // regular file of mode 644 shows as "0644", without its type bits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The key of the file at `path`, or why it cannot be used. `missing` tells
// the caller that there is nothing at all at the path.
Result<std::string> readKeyFile(const std::string& path, bool& missing) {
  // Reset first, because loadHandleKeyFile passes the same variable to a second read.
  missing = false;
  Fd f;
  // O_NOFOLLOW makes a symbolic link at the end of the path fail with ELOOP. O_NONBLOCK keeps the
  // open from hanging on a FIFO before the type check below can refuse it, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      missing = true;
      return std::unexpected(keyError(path, "does not exist"));
    }
    if (e == ELOOP) return std::unexpected(keyError(path, "is a symbolic link; it must be a regular file"));
    return std::unexpected(keyError(path, "cannot be opened: " + systemText(e)));
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they speak of the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return std::unexpected(keyError(path, "cannot be read: " + systemText(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(keyError(path, "is not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(keyError(path, "is owned by another user"));
  // Any bit for group or others is refused, execute included: 0640 fails, 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(keyError(
        path, "is readable or writable by group or others (mode " + octalMode(st.st_mode) + "); it must be 0600"));
  }
  if (st.st_size != static_cast<off_t>(kHandleKeyFileBytes)) {
    return std::unexpected(keyError(path, "has " + std::to_string(st.st_size) + " bytes; a key file has exactly " +
                                              std::to_string(kHandleKeyFileBytes)));
  }
  Wiped key;
  std::size_t got = 0;
  while (got < key.bytes.size()) {
    const ssize_t n = ::read(f.fd, key.bytes.data() + got, key.bytes.size() - got);
    // A signal may interrupt the read before it got anything; that is tried again, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(keyError(path, "cannot be read: " + systemText(errno)));
    // The file can shrink after its size was checked. Without this the loop would never end, since
    // got would stop growing.
    if (n == 0) return std::unexpected(keyError(path, "ended before its 32 bytes"));
    got += static_cast<std::size_t>(n);
  }
  return std::string(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
}

// The folder and the ones above it that are missing, each with mode 0700.
MaybeError makeFolders(const std::string& path, const std::string& keyPath) {
  // The path was a bare file name, so its folder is the current one and there is nothing to make.
  if (path.empty()) return std::nullopt;
  // Starting at 1 skips the leading slash, which would give an empty prefix. For "/a/b" the loop
  // makes "/a" at 2 and "/a/b" at 4.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return keyError(keyPath, "cannot be created: folder " + prefix + ": " + systemText(errno));
    }
  }
  struct stat st {};
  // EEXIST above is also what a plain file in the way gives, so the end result is checked here.
  // stat follows links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return keyError(keyPath, "cannot be created: " + path + " is not a folder");
  }
  return std::nullopt;
}

// "key" gives an empty string, "/key" gives "/" and "/a/key" gives "/a".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A name beside the key file that no other writer uses at the same time.
std::string temporaryName(const std::string& path) {
  // The process id keeps processes apart and the serial keeps the calls within one apart. The time
  // makes a clash with a leftover of an earlier process with the same id unlikely, and O_EXCL
  // refuses one that still happens.
  static std::atomic<unsigned> serial{0};
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + "." +
         std::to_string(ns);
}

// Writes a new key under a temporary name and links it into place; a key
// that got there first stays. Either way the caller reads what is there.
MaybeError createKeyFile(const std::string& path) {
  if (auto err = makeFolders(parentOf(path), path)) return err;
  Wiped key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return keyError(path, "cannot be created: the random generator failed");
  }
  const std::string temporary = temporaryName(path);
  {
    Fd f;
    f.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return keyError(path, "cannot be created: " + temporary + ": " + systemText(errno));
    std::size_t put = 0;
    while (put < key.bytes.size()) {
      const ssize_t n = ::write(f.fd, key.bytes.data() + put, key.bytes.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in for it; going on would risk
        // looping forever.
        const int e = n < 0 ? errno : EIO;
        ::unlink(temporary.c_str());
        return keyError(path, "cannot be created: " + systemText(e));
      }
      put += static_cast<std::size_t>(n);
    }
    // The bytes must be on disk before the real name points to them. Otherwise a crash could leave
    // a short or empty key file, which readKeyFile would then refuse on each start.
    if (::fsync(f.fd) != 0) {
      const int e = errno;
      ::unlink(temporary.c_str());
      return keyError(path, "cannot be created: " + systemText(e));
    }
  }
  // link fails with EEXIST when the name is taken, whereas rename would replace a key that another
  // process may already be signing with.
  const int linked = ::link(temporary.c_str(), path.c_str());
  // Saved at once, because the unlink that follows can change errno.
  const int e = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && e != EEXIST) return keyError(path, "cannot be created: " + systemText(e));
  if (linked == 0) {
    Fd dir;
    dir.fd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) (void)::fsync(dir.fd);  // the new name survives a crash
  }
  return std::nullopt;
}

}  // namespace

Result<HandleKeyFile> handleKeyFile(const Runtime& rt) {
  if (auto named = lookupNonEmptyEnv(rt.LookupEnv, "HALVO_MCP_KEY_FILE")) return HandleKeyFile{*named, false};
  const std::string file = std::string(kAppFolder) + "/" + std::string(kKeyFileName);
  // A relative XDG_STATE_HOME is passed over as if it were not set, and the home folder decides.
  if (auto xdg = lookupNonEmptyEnv(rt.LookupEnv, "XDG_STATE_HOME"); xdg && xdg->starts_with('/')) {
    return HandleKeyFile{*xdg + "/" + file, true};
  }
  // A runtime without a home lookup counts as one with no home folder, which ends in the error
  // below.
  Result<std::string> home = rt.UserHomeDir ? rt.UserHomeDir() : Result<std::string>(std::string());
  if (!home || home->empty()) {
    return std::unexpected(
        Error("cannot sign or verify task handles: no folder for the key file: no home folder is known; set "
              "HALVO_MCP_KEY_FILE or XDG_STATE_HOME"));
  }
  const std::string goos = rt.GOOS ? toLower(trimSpace(rt.GOOS())) : std::string();
  if (goos == "darwin") return HandleKeyFile{*home + "/Library/Application Support/" + file, true};
  return HandleKeyFile{*home + "/.local/state/" + file, true};
}

Result<std::string> loadHandleKeyFile(const HandleKeyFile& file) {
  bool missing = false;
  Result<std::string> key = readKeyFile(file.path, missing);
  // Only a file that is not there at all may be created. One with a wrong mode, owner or size is
  // reported as it is and never replaced.
  if (key || !missing || !file.create) return key;
  if (auto err = createKeyFile(file.path)) return std::unexpected(*err);
  return readKeyFile(file.path, missing);
}

Result<std::string> deriveHandleKey(std::string_view fileKey, std::string_view apiBaseURL) {
  if (fileKey.size() != kHandleKeyFileBytes) return std::unexpected(Error("cannot sign or verify task handles"));
  // The URL goes in byte for byte, so one with a trailing slash gives another key than one
  // without. The newline that ends the label marks where the URL begins.
  std::string input(kDerivationLabel);
  input += apiBaseURL;
  Wiped out;
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), fileKey.data(), static_cast<int>(fileKey.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.bytes.data(), &len) == nullptr ||
      len != out.bytes.size()) {
    return std::unexpected(Error("cannot sign or verify task handles: the key could not be derived"));
  }
  return std::string(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
}

Result<std::string> handleKeyFor(const Service& service, bool mayCreate) {
  // The request's one reading of the configuration: the key cannot change
  // in the middle of a request.
  const ConfigRead config = service.configuration();
  const auto& [cfg, err] = config;
  if (err) return std::unexpected(*err);
  Result<HandleKeyFile> file = handleKeyFile(service.runtime());
  if (!file) return std::unexpected(file.error());
  // mayCreate can only take the permission away: a file named by HALVO_MCP_KEY_FILE stays
  // read-only either way.
  file->create = file->create && mayCreate;
  Result<std::string> fileKey = loadHandleKeyFile(*file);
  if (!fileKey) return std::unexpected(fileKey.error());
  Result<std::string> key = deriveHandleKey(*fileKey, cfg.APIBaseURL);
  // Wiped before the result is returned, so this holds when the derivation failed as well.
  OPENSSL_cleanse(fileKey->data(), fileKey->size());
  return key;
}

}  // namespace halvo::mcp
