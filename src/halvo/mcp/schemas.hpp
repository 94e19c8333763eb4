#pragma once
// The output schemas the tools advertise: the published schemas of
// docs/schema (built into the program from those files), each made
// self-contained, since a client validates a result with that one schema.

#include <map>
#include <string>
#include <string_view>

#include "halvo/base/error.hpp"
#include "halvo/jsonio.hpp"

namespace halvo::mcp {

// The records a tool returns.
enum class RecordKind { Run, Status, Devices };

// The text of each published schema file, by file name ("devices.schema.json").
const std::map<std::string, std::string_view>& publishedSchemaTexts();

// The file `root` of `files` with every "$ref" into another file replaced by
// a reference to a copy of its target under the root's own "$defs" (renamed
// "<file stem>-<name>" when the root has a different definition of that
// name), and without "$id", whose address no longer names this document.
// Fails on a reference it cannot bring in (a whole other file, or a
// fragment other than "/$defs/<name>").
Result<json::Value> inlineSchema(const std::string& root, const std::map<std::string, std::string_view>& files);

// The self-contained output schema of a record, read once.
const Result<json::Value>& outputSchema(RecordKind kind);

// The published file behind a record's schema ("run-result.schema.json").
std::string_view schemaFile(RecordKind kind);

}  // namespace halvo::mcp
