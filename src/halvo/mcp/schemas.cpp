/*
 * Merges a JSON schema and the definitions it refers to in other files into one document.
 * inlineSchema() parses the texts and hands them to an Inliner, whose run() walks the root:
 * rewrite() copies each value, reference() translates a $ref it meets, and import() copies the
 * target definition, calling rewrite() again for the references inside it. The imports collect in
 * defs_, which is attached last. outputSchema() keeps one finished result per record kind.
 */
#include "halvo/mcp/schemas.hpp"

#include <utility>

namespace halvo::mcp {

namespace {

constexpr std::string_view kDefsPrefix = "/$defs/";

class Inliner {
 public:
  Inliner(std::string root, std::map<std::string, json::Value> docs) : root_(std::move(root)), docs_(std::move(docs)) {}

  Result<json::Value> run() {
    const json::Object* rootObj = docs_[root_].asObject();
    if (rootObj == nullptr) return std::unexpected(Error(root_ + " is not a JSON object"));
    if (const json::Value* own = rootObj->find("$defs"); own != nullptr && own->asObject() != nullptr) {
      // Reserves the root's own names before anything is imported, so an import with the same name
      // is renamed and the root's references keep their meaning.
      for (const auto& [name, def] : own->asObject()->members()) defs_.set(name, json::Value());
    }
    json::Object out;
    for (const auto& [key, value] : rootObj->members()) {
      if (key == "$id" || key == "$defs") continue;
      auto v = rewrite(value, root_);
      if (!v) return std::unexpected(v.error());
      out.push(key, std::move(*v));
    }
    // The root's own definitions, rewritten in place of their placeholders.
    if (const json::Value* own = rootObj->find("$defs"); own != nullptr && own->asObject() != nullptr) {
      for (const auto& [name, def] : own->asObject()->members()) {
        auto v = rewrite(def, root_);
        if (!v) return std::unexpected(v.error());
        defs_.set(name, std::move(*v));
      }
    }
    // Attached only now, because the rewrites above can still add imports. The move gives defs_
    // away, so run() works once per Inliner.
    if (!defs_.empty()) out.push("$defs", json::Value(std::move(defs_)));
    return json::Value(std::move(out));
  }

 private:
  Result<json::Value> rewrite(const json::Value& v, const std::string& file) {
    if (const json::Array* a = v.asArray()) {
      json::Array out;
      for (const json::Value& item : *a) {
        auto r = rewrite(item, file);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return json::Value(std::move(out));
    }
    const json::Object* o = v.asObject();
    if (o == nullptr) return v;
    json::Object out;
    for (const auto& [key, value] : o->members()) {
      // A "$ref" whose value is not a string, such as a property of that name, is rewritten like
      // other members.
      if (key == "$ref" && value.isString()) {
        auto ref = reference(*value.asString(), file);
        if (!ref) return std::unexpected(ref.error());
        out.push(key, std::move(*ref));
        continue;
      }
      auto r = rewrite(value, file);
      if (!r) return r;
      out.push(key, std::move(*r));
    }
    return json::Value(std::move(out));
  }

  // The reference `ref`, written in `file`, as the root document reads it.
  Result<std::string> reference(const std::string& ref, const std::string& file) {
    const std::size_t hash = ref.find('#');
    // A ref starting with '#' points into the file it was written in. "a.json#/$defs/x" gives the
    // target "a.json" and the fragment "/$defs/x"; without a '#' the whole text is the target and
    // the fragment is empty.
    const std::string target = hash == 0 ? file : ref.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
    // The root's definitions keep their names, so this also holds when an imported definition
    // points back at the root.
    if (target == root_) return "#" + fragment;
    if (!docs_.contains(target)) return std::unexpected(Error("unknown schema file in $ref: " + ref));
    if (!fragment.starts_with(kDefsPrefix) || fragment.find('/', kDefsPrefix.size()) != std::string::npos) {
      return std::unexpected(Error("cannot inline $ref: " + ref));
    }
    auto local = import(target, fragment.substr(kDefsPrefix.size()));
    if (!local) return std::unexpected(local.error());
    return "#/$defs/" + *local;
  }

  // Copies definition `name` of `file` into the root's $defs once; returns
  // its name there.
  Result<std::string> import(const std::string& file, const std::string& name) {
    const std::string key = file + "#" + name;
    if (auto it = imported_.find(key); it != imported_.end()) return it->second;
    const json::Object* doc = docs_[file].asObject();
    const json::Value* defs = doc != nullptr ? doc->find("$defs") : nullptr;
    const json::Value* def = defs != nullptr && defs->asObject() != nullptr ? defs->asObject()->find(name) : nullptr;
    if (def == nullptr) return std::unexpected(Error("no definition " + name + " in " + file));
    std::string local = name;
    // The name is taken by the root or by an earlier import: "x" from "a.schema.json" becomes
    // "a-x".
    if (defs_.contains(local)) local = file.substr(0, file.find('.')) + "-" + name;
    imported_[key] = local;  // before the rewrite: a definition may refer to itself
    // Holds the name while the body is rewritten, so a nested import of the same name from another
    // file cannot take it.
    defs_.set(local, json::Value());
    auto body = rewrite(*def, file);
    if (!body) return std::unexpected(body.error());
    defs_.set(local, std::move(*body));
    return local;
  }

  std::string root_;
  std::map<std::string, json::Value> docs_;
  json::Object defs_;
  std::map<std::string, std::string> imported_;
};

}  // namespace

Result<json::Value> inlineSchema(const std::string& root, const std::map<std::string, std::string_view>& files) {
  std::map<std::string, json::Value> docs;
  for (const auto& [name, text] : files) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(Error::wrap(name + ": ", v.error()));
    docs.emplace(name, std::move(*v));
  }
  // Checked here because docs_[root_] in run() would insert an empty value for a missing name.
  if (!docs.contains(root)) return std::unexpected(Error("no schema file " + root));
  return Inliner(root, std::move(docs)).run();
}

std::string_view schemaFile(RecordKind kind) {
  switch (kind) {
    case RecordKind::Run:
      return "run-result.schema.json";
    case RecordKind::Status:
      return "status.schema.json";
    case RecordKind::Devices:
      break;
  }
  return "devices.schema.json";
}

const Result<json::Value>& outputSchema(RecordKind kind) {
  // All three are built on the first call, whichever kind is asked for, and initialised once even
  // with concurrent callers. A failure is kept too and returned on later calls.
  static const Result<json::Value> run = inlineSchema(std::string(schemaFile(RecordKind::Run)), publishedSchemaTexts());
  static const Result<json::Value> status =
      inlineSchema(std::string(schemaFile(RecordKind::Status)), publishedSchemaTexts());
  static const Result<json::Value> devices =
      inlineSchema(std::string(schemaFile(RecordKind::Devices)), publishedSchemaTexts());
  switch (kind) {
    case RecordKind::Run:
      return run;
    case RecordKind::Status:
      return status;
    case RecordKind::Devices:
      break;
  }
  return devices;
}

}  // namespace halvo::mcp
