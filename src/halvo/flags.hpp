#pragma once
// The command-line flag syntax: one or two dashes before a name, values
// attached with "=" or taken from the next argument, booleans that never take
// the next argument, parsing that stops at the first non-flag or after "--".

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvo/base/duration.hpp"

namespace halvo {

class FlagSet {
 public:
  void addText(std::string name, std::string* target);
  void addBool(std::string name, bool* target);
  void addDuration(std::string name, Duration* target);

  // Parses args into the registered targets. Returns the error text on
  // failure; positional() then holds what was left.
  [[nodiscard]] std::optional<std::string> parse(const std::vector<std::string>& args);
  const std::vector<std::string>& positional() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*, Duration*> target;
  };
  const Flag* find(std::string_view name) const;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses the boolean spellings 1, t, T, TRUE, true, True and their false twins.
std::optional<bool> parseBool(std::string_view s);

}  // namespace halvo
