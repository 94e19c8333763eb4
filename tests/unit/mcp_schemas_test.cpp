// The output schemas the MCP server advertises are the published files of
// docs/schema, made self-contained and nothing else.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/schemas.hpp"

namespace halvo::mcp {
namespace {

json::Value readPublished(const std::string& name) {
  std::ifstream f(std::string(HALVO_SOURCE_DIR) + "/docs/schema/" + name);
  std::stringstream text;
  text << f.rdbuf();
  auto v = json::parse(text.str());
  EXPECT_TRUE(v) << name;
  return v ? *v : json::Value();
}

// The value with every reference into devices.schema.json's definitions
// written as a local one, as the served schema has them.
json::Value localised(const json::Value& v) {
  if (const json::Array* a = v.asArray()) {
    json::Array out;
    for (const auto& item : *a) out.push_back(localised(item));
    return out;
  }
  const json::Object* o = v.asObject();
  if (o == nullptr) return v;
  json::Object out;
  for (const auto& [k, item] : o->members()) {
    const std::string* ref = item.asString();
    constexpr std::string_view kDevices = "devices.schema.json#";
    if (k == "$ref" && ref != nullptr && ref->starts_with(kDevices)) {
      out.push(k, "#" + ref->substr(kDevices.size()));
    } else {
      out.push(k, localised(item));
    }
  }
  return out;
}

void collectRefs(const json::Value& v, std::vector<std::string>& refs) {
  if (const json::Array* a = v.asArray()) {
    for (const auto& item : *a) collectRefs(item, refs);
  } else if (const json::Object* o = v.asObject()) {
    for (const auto& [k, item] : o->members()) {
      if (k == "$ref" && item.asString() != nullptr) refs.push_back(*item.asString());
      collectRefs(item, refs);
    }
  }
}

// The served schema, taken apart again, is the file on disk (so a build
// with stale texts fails too): every member but $id as published, each of
// the file's own definitions as published, and every other definition the
// very one of devices.schema.json it stands for. Every reference stays
// inside the schema and points at something there.
TEST(McpSchemas, ServedSchemasAreThePublishedFilesSelfContained) {
  const json::Value devices = readPublished("devices.schema.json");
  for (RecordKind kind : {RecordKind::Run, RecordKind::Status, RecordKind::Devices}) {
    const std::string file(schemaFile(kind));
    SCOPED_TRACE(file);
    const Result<json::Value>& served = outputSchema(kind);
    ASSERT_TRUE(served) << served.error().message();
    const json::Value published = localised(readPublished(file));
    const json::Object& s = *served->asObject();
    const json::Object& pub = *published.asObject();
    EXPECT_FALSE(s.contains("$id"));
    EXPECT_EQ(*s.find("type"), json::Value("object"));
    for (const auto& [k, v] : pub.members()) {
      if (k == "$id" || k == "$defs") continue;
      ASSERT_NE(s.find(k), nullptr) << k;
      EXPECT_EQ(*s.find(k), v) << k;
    }
    for (const auto& [k, v] : s.members()) {
      if (k != "$defs") {
        EXPECT_TRUE(pub.contains(k)) << k;
      }
    }
    const json::Object& defs = *s.find("$defs")->asObject();
    const json::Object* ownDefs = pub.find("$defs") ? pub.find("$defs")->asObject() : nullptr;
    for (const auto& [name, def] : defs.members()) {
      if (ownDefs != nullptr && ownDefs->contains(name)) {
        EXPECT_EQ(def, *ownDefs->find(name)) << name;
      } else {
        EXPECT_EQ(def, *devices.asObject()->find("$defs")->asObject()->find(name)) << name;
      }
    }
    std::vector<std::string> refs;
    collectRefs(*served, refs);
    EXPECT_FALSE(refs.empty());
    for (const std::string& ref : refs) {
      ASSERT_TRUE(ref.starts_with("#")) << ref;
      if (ref == "#") continue;
      ASSERT_TRUE(ref.starts_with("#/$defs/")) << ref;
      EXPECT_TRUE(defs.contains(ref.substr(8))) << ref;
    }
  }
}

// What inlining does with the references it meets, on small documents.
TEST(McpSchemas, InliningCases) {
  struct Case {
    std::string name;
    std::string root;
    std::string expected;  // the result's compact text, or "error: <message>"
  };
  const std::string other = R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"type":"string"},"c":{"$ref":"#/$defs/c"}}})";
  const std::vector<Case> cases = {
      {"a chain of definitions comes along", R"({"$id":"x","properties":{"p":{"$ref":"other.json#/$defs/a"}}})",
       R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"type":"string"}},"properties":{"p":{"$ref":"#/$defs/a"}}})"},
      {"a name the root uses is renamed",
       R"({"$defs":{"b":{"const":1}},"items":{"$ref":"other.json#/$defs/b"},"not":{"$ref":"#/$defs/b"}})",
       R"({"$defs":{"b":{"const":1},"other-b":{"type":"string"}},"items":{"$ref":"#/$defs/other-b"},"not":{"$ref":"#/$defs/b"}})"},
      {"a definition that refers to itself", R"({"items":{"$ref":"other.json#/$defs/c"}})",
       R"({"$defs":{"c":{"$ref":"#/$defs/c"}},"items":{"$ref":"#/$defs/c"}})"},
      {"the root named by its file", R"({"items":{"$ref":"root.json#"}})", R"({"items":{"$ref":"#"}})"},
      {"a whole other file", R"({"items":{"$ref":"other.json"}})", "error: cannot inline $ref: other.json"},
      {"an unknown file", R"({"items":{"$ref":"gone.json#/$defs/a"}})",
       "error: unknown schema file in $ref: gone.json#/$defs/a"},
      {"an unknown definition", R"({"items":{"$ref":"other.json#/$defs/zz"}})",
       "error: no definition zz in other.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string_view> files = {{"root.json", c.root}, {"other.json", other}};
    auto r = inlineSchema("root.json", files);
    const std::string got = r ? json::toText(*r, json::Writer::Style::Compact) : "error: " + r.error().message();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace halvo::mcp
