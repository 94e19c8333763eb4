#pragma once
// The server's own secret behind task handles and request states: 32 random
// bytes in a key file that only this user can read, created on first use.
// Every server process that reads the same file signs and verifies the same
// handles, whatever access token each holds: a refreshed sign-in leaves the
// handles it gave out valid, and replicas that share one file (through
// HALVO_MCP_KEY_FILE) resolve each other's. The key never leaves the process:
// no output, log or error text holds it.

#include <string>
#include <string_view>

#include "halvo/base/error.hpp"
#include "halvo/runtime.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

inline constexpr std::size_t kHandleKeyFileBytes = 32;

// Where the key lives and whether the server may create it there.
struct HandleKeyFile {
  std::string path;
  bool create = false;  // false for a file named by HALVO_MCP_KEY_FILE: only read
};

// HALVO_MCP_KEY_FILE when set (never created); otherwise
// $XDG_STATE_HOME/halvo-cua/mcp-handle.key (an absolute XDG_STATE_HOME only),
// else ~/.local/state/halvo-cua/mcp-handle.key, or on macOS
// ~/Library/Application Support/halvo-cua/mcp-handle.key. Fails when no
// home folder is known.
Result<HandleKeyFile> handleKeyFile(const Runtime& rt);

// The file's 32 bytes. A file that is there is read only when it is a regular
// file (not a symbolic link), owned by this user, neither readable nor
// writable by group or others, and exactly 32 bytes long. A missing file is
// created when `file.create`: its folder with mode 0700, 32 bytes from the
// random generator written under a temporary name (O_EXCL, mode 0600) and
// linked into place, so that two servers starting at once agree on the one
// that got there first. The error text names the file and why; never a byte
// of the key.
Result<std::string> loadHandleKeyFile(const HandleKeyFile& file);

// The key of the handles for one service: HMAC-SHA256 of a fixed label and
// the service's API base URL, keyed with the file's bytes. A handle made for
// another service does not verify here.
Result<std::string> deriveHandleKey(std::string_view fileKey, std::string_view apiBaseURL);

// All of it for the configuration `service` reads now (which also registers
// the access token as a secret): the key of this service's handles, or why
// there is none. With `mayCreate` false a missing key file is not created
// (and there is no key): for a look that must not write anything.
Result<std::string> handleKeyFor(const Service& service, bool mayCreate = true);

}  // namespace halvo::mcp
