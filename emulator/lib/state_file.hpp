#pragma once
// A ready desktop state file that points at this emulator, so that the client
// needs nothing else to talk to it.

#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace halvo::emulator {

struct StateFileInputs {
  std::string api_url;  // e.g. https://127.0.0.1:PORT
  std::string ws_url;   // e.g. wss://127.0.0.1:PORT/api/v1/ws/global
  std::string token;
  std::string device_id;
  std::string device_name;
};

boost::json::object stateFileDocument(const StateFileInputs& in);

// Writes the document to a temporary file beside `path`, then renames it into
// place, so that a reader never sees half a file. Missing folders on the way
// are made, readable by the owner only (a state file holds a token), as the
// desktop app's own folder would be on a machine where it never ran.
std::expected<void, std::string> writeFileAtomically(const std::string& path, std::string_view content);

}  // namespace halvo::emulator
