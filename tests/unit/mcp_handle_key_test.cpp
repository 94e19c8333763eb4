// The server's handle key: where its file lives, how it is created and which
// files are refused, and signatures that fail closed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/handle_key.hpp"
#include "halvo/mcp/task_handle.hpp"

namespace halvo::mcp {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder and removes it with everything inside on destruction, so files from
// one test are not seen by another.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, hence a writable string. The path is set
    // only on success and stays empty otherwise.
    std::string pattern = (fs::temp_directory_path() / "halvo-key-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    // With the error_code overload a failed removal is not thrown as a filesystem_error, which
    // would end the process if it left this destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds a Runtime from fixed answers, so path choices do not depend on the machine running the
// test. The lambdas capture copies and stay valid after the arguments are gone.
Runtime runtimeWith(std::map<std::string, std::string> env, std::string home = "/home/someone",
                    std::string goos = "linux") {
  Runtime rt;
  // The bool tells a variable set to nothing, {"", true}, from one that is not set, {"", false}.
  // The empty HALVO_MCP_KEY_FILE case below needs that difference.
  rt.LookupEnv = [env](const std::string& name) -> std::pair<std::string, bool> {
    auto it = env.find(name);
    return it == env.end() ? std::pair<std::string, bool>{"", false} : std::pair<std::string, bool>{it->second, true};
  };
  rt.UserHomeDir = [home]() -> Result<std::string> {
    if (home.empty()) return std::unexpected(Error("$HOME is not defined"));
    return home;
  };
  rt.GOOS = [goos] { return goos; };
  return rt;
}

void writeFile(const fs::path& p, const std::string& bytes, mode_t mode) {
  // The temporary stream is closed at the end of this statement, before chmod. The mode is set
  // explicitly because the umask limits what creation grants: under 022, a requested 0602 would
  // end up as 0600.
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

mode_t modeOf(const fs::path& p) {
  // lstat describes a symbolic link itself instead of its target. The mask drops the file type
  // bits, so a regular file's 0100600 compares as 0600.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(McpHandleKey, TheFileIsNamedByTheEnvironmentOrTheStateFolder) {
  struct Case {
    std::string name;
    Runtime rt;
    std::string path;
    // Whether a missing file may be created: false for a file named by HALVO_MCP_KEY_FILE, true
    // for the default places.
    bool create;
  };
  const std::vector<Case> cases = {
      {"HALVO_MCP_KEY_FILE wins", runtimeWith({{"HALVO_MCP_KEY_FILE", "/etc/shared.key"}, {"XDG_STATE_HOME", "/x"}}),
       "/etc/shared.key", false},
      {"XDG_STATE_HOME", runtimeWith({{"XDG_STATE_HOME", "/x/state"}}), "/x/state/halvo-cua/mcp-handle.key", true},
      {"a relative XDG_STATE_HOME is ignored", runtimeWith({{"XDG_STATE_HOME", "state"}}),
       "/home/someone/.local/state/halvo-cua/mcp-handle.key", true},
      {"an empty HALVO_MCP_KEY_FILE is unset", runtimeWith({{"HALVO_MCP_KEY_FILE", ""}}),
       "/home/someone/.local/state/halvo-cua/mcp-handle.key", true},
      {"macOS", runtimeWith({}, "/Users/someone", "darwin"),
       "/Users/someone/Library/Application Support/halvo-cua/mcp-handle.key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HandleKeyFile> file = handleKeyFile(c.rt);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->path, c.path);
    EXPECT_EQ(file->create, c.create);
  }
  // With neither variable set and no home folder there is nothing to build a path from, so the
  // lookup itself has to fail and name both variables that would help.
  Result<HandleKeyFile> none = handleKeyFile(runtimeWith({}, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "cannot sign or verify task handles: no folder for the key file: no home folder is known; set "
            "HALVO_MCP_KEY_FILE or XDG_STATE_HOME");
}

// Created once, 0600 in a 0700 folder; read the same afterwards; two
// servers creating it at once agree on one key and leave nothing behind.
TEST(McpHandleKey, IsCreatedOnceAndCreatorsAgree) {
  TempFolder tmp;
  // Neither this folder nor halvo-cua inside it exists yet, so the first load has to make both.
  const fs::path state = tmp.path / "state";
  const HandleKeyFile file{(state / "halvo-cua" / "mcp-handle.key").string(), true};
  Result<std::string> first = loadHandleKeyFile(file);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), kHandleKeyFileBytes);
  EXPECT_EQ(modeOf(file.path), 0600u);
  EXPECT_EQ(modeOf(state / "halvo-cua"), 0700u);
  // Compares whole results: the second load must succeed and return the same bytes, not a newly
  // made key.
  EXPECT_EQ(loadHandleKeyFile(file), first);
  EXPECT_NE(*first, std::string(kHandleKeyFileBytes, '\0'));

  // The race folder is missing too, so the threads compete to create the folder as well as the
  // file.
  const HandleKeyFile raced{(tmp.path / "race" / "mcp-handle.key").string(), true};
  // All slots exist before the first thread starts and the vector is not resized, so the
  // references stay valid. Each thread writes only its own slot, and the slots are read after the
  // joins, so no lock is needed.
  std::vector<Result<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&slot, &raced] { slot = loadHandleKeyFile(raced); });
  for (auto& t : threads) t.join();
  for (const auto& k : got) {
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, *got.front());
  }
  EXPECT_NE(*got.front(), *first);
  std::vector<std::string> left;
  // A temporary file left by a creator that lost the race would appear here as a second name.
  for (const auto& e : fs::directory_iterator(tmp.path / "race")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"mcp-handle.key"});
}

// A file that is there but not fit to hold a secret is refused with its
// reason, and left as it is.
TEST(McpHandleKey, FilesUnfitForASecretAreRefusedWithTheirReason) {
  TempFolder tmp;
  const std::string good(kHandleKeyFileBytes, 'k');
  const fs::path target = tmp.path / "target.key";
  // The link's target is itself a fit key file, as the last check of this test confirms, so the
  // link case can only be refused for being a link.
  writeFile(target, good, 0600);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"group-readable", [&](const fs::path& p) { writeFile(p, good, 0640); },
       "is readable or writable by group or others (mode 0640); it must be 0600"},
      {"writable by others", [&](const fs::path& p) { writeFile(p, good, 0602); },
       "is readable or writable by group or others (mode 0602); it must be 0600"},
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(target, p); },
       "is a symbolic link; it must be a regular file"},
      {"too short", [&](const fs::path& p) { writeFile(p, good.substr(1), 0600); },
       "has 31 bytes; a key file has exactly 32"},
      {"too long", [&](const fs::path& p) { writeFile(p, good + "k", 0600); },
       "has 33 bytes; a key file has exactly 32"},
      {"empty", [&](const fs::path& p) { writeFile(p, "", 0600); }, "has 0 bytes; a key file has exactly 32"},
      {"a folder", [&](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
  };
  // Giving a file to another user needs privilege, so this case is added only when running as
  // root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&](const fs::path& p) {
                       writeFile(p, good, 0600);
                       // A failed ASSERT returns from this lambda only, so the loop below would
                       // still go on to load the file.
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     "is owned by another user"});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp.path / ("bad-" + std::to_string(++n)) / "mcp-handle.key";
    fs::create_directories(p.parent_path());
    c.make(p);
    // Both values must give the same refusal: leave to create a missing file is not leave to
    // replace a bad one.
    for (bool create : {true, false}) {
      Result<std::string> key = loadHandleKeyFile(HandleKeyFile{p.string(), create});
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), "cannot sign or verify task handles: key file " + p.string() + " " + c.reason);
    }
    EXPECT_EQ(fs::directory_iterator(p.parent_path())->path(), p);  // nothing added or replaced
  }
  EXPECT_TRUE(loadHandleKeyFile(HandleKeyFile{target.string(), false}));
}

// A file named by HALVO_MCP_KEY_FILE is only ever read.
TEST(McpHandleKey, ANamedFileIsNeverCreated) {
  TempFolder tmp;
  const fs::path p = tmp.path / "shared" / "replicas.key";
  // Goes through handleKeyFile instead of setting the flag by hand, so the two functions are
  // tested together.
  Result<HandleKeyFile> file = handleKeyFile(runtimeWith({{"HALVO_MCP_KEY_FILE", p.string()}}));
  ASSERT_TRUE(file);
  Result<std::string> key = loadHandleKeyFile(*file);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "cannot sign or verify task handles: key file " + p.string() + " does not exist");
  // The failed load must not even have made the parent folder.
  EXPECT_FALSE(fs::exists(p.parent_path()));
  fs::create_directories(p.parent_path());
  writeFile(p, std::string(kHandleKeyFileBytes, 'r'), 0600);
  EXPECT_EQ(loadHandleKeyFile(*file), std::string(kHandleKeyFileBytes, 'r'));
}

// One file key gives each service its own handle key.
TEST(McpHandleKey, EachServiceHasItsOwnKey) {
  const std::string fileKey(kHandleKeyFileBytes, 'f');
  auto a = deriveHandleKey(fileKey, "https://127.0.0.1:4000");
  // Differs from the first address only in its port, which is enough to need another key.
  auto b = deriveHandleKey(fileKey, "https://127.0.0.1:4001");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(deriveHandleKey(fileKey, "https://127.0.0.1:4000"), a);
  EXPECT_NE(deriveHandleKey(std::string(kHandleKeyFileBytes, 'g'), "https://127.0.0.1:4000"), a);
  // A file key of 31 bytes is refused, not padded or stretched.
  EXPECT_FALSE(deriveHandleKey(fileKey.substr(1), "https://127.0.0.1:4000"));
  EXPECT_FALSE(deriveHandleKey("", "https://127.0.0.1:4000"));
}

// A signature that is missing, empty or short never verifies, whatever the
// key; nothing is signed without a key.
TEST(McpHandleKey, SignaturesWithoutTheirFullLengthNeverVerify) {
  const std::string payload = R"({"c":1,"d":"dev","g":"","h":"history-1","k":"run","m":"ultra","t":"task-1"})";
  const std::vector<std::string> keys = {"k", "key-one-0123456789", std::string(32, '\0'), std::string(64, 'x')};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.size());
    std::optional<std::string> text = signPayload("hcua1.", payload, key);
    ASSERT_TRUE(text);
    // Shows that the untouched text verifies, so the refusals below come from the altered
    // signature.
    ASSERT_TRUE(verifyPayload("hcua1.", *text, key, kMaxTaskHandleBytes));
    // Searches from the end because the prefix "hcua1." has a dot of its own.
    const std::string signedPart = text->substr(0, text->rfind('.'));
    const std::string mac = text->substr(text->rfind('.') + 1);
    ASSERT_EQ(mac.size(), 43u);  // 32 bytes
    // Base64 carries 6 bits a character, so 32 bytes need 43 characters without padding. Cutting
    // to 42 leaves 252 bits, not a whole number of bytes, while 40 characters are exactly 30 bytes
    // and decode without remainder, so only a length check can refuse them.
    const std::vector<std::string> forged = {
        signedPart + ".",
        signedPart,
        signedPart + "." + mac.substr(0, 42),
        signedPart + "." + mac.substr(0, 40),  // 30 bytes, canonical
        signedPart + "." + mac + "AA",
        signedPart + ".." + mac,
    };
    for (const std::string& f : forged) {
      for (const std::string& k : keys) EXPECT_FALSE(verifyPayload("hcua1.", f, k, kMaxTaskHandleBytes)) << f;
      EXPECT_FALSE(verifyPayload("hcua1.", f, "", kMaxTaskHandleBytes)) << f;
      EXPECT_FALSE(decodeTaskHandle(f, key)) << f;
    }
  }
  EXPECT_FALSE(signPayload("hcua1.", payload, ""));
  TaskHandle h;
  h.historyID = "history-1";
  EXPECT_EQ(encodeTaskHandle(h, ""), "");
  EXPECT_EQ(encodeApprovalState(ApprovalState{"task-1", "history-1", "dev", "approve-plan-x", 1, "r"}, ""), "");
}

// What stands for a digest that could not be made matches nothing.
TEST(McpHandleKey, AnUnavailableDigestMatchesNothing) {
  std::set<std::string> seen;
  // insert reports false for a repeat, so 100 calls must give 100 different values. Two digests
  // that both failed therefore do not match each other either.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(unmatchableDigest("approve-plan-")).second);
  const std::optional<std::string> digest = sha256Digest("plan");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 43u);
}

}  // namespace
}  // namespace halvo::mcp
