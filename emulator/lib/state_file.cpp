/*
 * Turns connection details into a JSON document and puts finished text on disk. The two functions
 * share no state: the caller serializes the document first, and the writer takes any text, so it
 * serves certificates and address lines as well. Failures come back as a message that names the
 * path concerned.
 */
#include "state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::emulator {
namespace json = boost::json;

// The key under "tokens" and the value of "selected_app_config" are both "emulator"; change them
// together. The doubled braces make one-member objects, where a single pair would give a
// two-element array.
json::object stateFileDocument(const StateFileInputs& in) {
  json::object app_config{{"frontend", {{"vite_task_websocket_url", in.ws_url}}},
                          {"backend", {{"base_api_bridge_url", in.api_url}}}};
  json::object halvo{
      {"local_setting_data", {{"app_config", std::move(app_config)}, {"selected_app_config", "emulator"}}},
      {"tokens", {{"emulator", {{"access_token", in.token}}}}}};
  return json::object{{"device", {{"id", in.device_id}, {"name", in.device_name}}}, {"halvo", std::move(halvo)}};
}

std::expected<void, std::string> writeFileAtomically(const std::string& path, std::string_view content) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    std::filesystem::path made;
    // Builds the path part by part: for "a/b/c.json" it tries "a", then "a/b". EEXIST is accepted
    // because another process may make the folder between the check and mkdir.
    for (const auto& part : parent) {
      made /= part;
      if (std::filesystem::is_directory(made, ec)) continue;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("cannot create " + made.string() + ": " + std::strerror(errno));
      }
    }
  }
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + tmp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied first, since close and unlink may overwrite errno.
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("cannot write " + tmp + ": " + err);
    }
    done += static_cast<std::size_t>(n);
  }
  // An error reported by close stops the rename, so the old file stays.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path + ": " + err);
  }
  return {};
}

}  // namespace halvo::emulator
