/*
 * Fills caller-owned variables from command-line arguments. The add functions store a name and a
 * pointer, and parse writes through those pointers, so registration comes first and the variables
 * must still exist when parse runs. Values are written as each flag is read, so flags ahead of a
 * failing one have already taken effect when the error text is returned.
 */
#include "halvo/flags.hpp"

#include "halvo/base/duration.hpp"
#include "halvo/base/text.hpp"

namespace halvo {

void FlagSet::addText(std::string name, std::string* target) {
  flags_.push_back({std::move(name), target});
}
void FlagSet::addBool(std::string name, bool* target) {
  flags_.push_back({std::move(name), target});
}
void FlagSet::addDuration(std::string name, Duration* target) {
  flags_.push_back({std::move(name), target});
}

// Scans in registration order, so a name added twice resolves to the first.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::string> FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  auto done = [&] { rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      done();
      return "bad flag syntax: " + s;
    }
    // Stepping past the flag here keeps it out of the leftovers if a later check fails; the syntax
    // error above leaves the bad argument in them.
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "--name=a=b" gives "a=b", and "--name=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      done();
      if (name == "help" || name == "h") return std::string("flag: help requested");
      return "flag provided but not defined: -" + name;
    }
    if (auto* b = std::get_if<bool*>(&flag->target)) {
      if (!hasValue) {
        **b = true;
        continue;
      }
      auto parsed = parseBool(value);
      if (!parsed) {
        done();
        return "invalid boolean value " + quote(value) + " for -" + name + ": parse error";
      }
      **b = *parsed;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        done();
        return "flag needs an argument: -" + name;
      }
      // Taken even if it starts with a dash: "-o -v" gives o the value "-v".
      value = args[i++];
    }
    if (auto* t = std::get_if<std::string*>(&flag->target)) {
      **t = value;
    } else {
      auto d = parseDuration(value);
      if (!d) {
        done();
        return "invalid value " + quote(value) + " for flag -" + name + ": parse error";
      }
      **std::get_if<Duration*>(&flag->target) = *d;
    }
  }
  done();
  return std::nullopt;
}

}  // namespace halvo
