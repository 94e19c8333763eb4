#pragma once
// The task status vocabulary, the readers that take a status, a task id and a
// plan out of a task history, and the default text rendering of JSON values
// that both the history and the task channel use to read a field as text.

#include <array>
#include <string>
#include <string_view>

#include "halvo/api_client.hpp"
#include "halvo/jsonio.hpp"

namespace halvo {

// Status words of a task that has not finished yet, and of one that finished
// well. Every other non-empty word is terminal, including words nothing else
// in the program knows ("stopped", a number rendered as text).
inline constexpr std::array<std::string_view, 7> inFlightStatuses{"queued",  "pending",  "planning", "confirming",
                                                                  "planned", "prepared", "running"};
inline constexpr std::array<std::string_view, 2> successStatuses{"success", "completed"};

// Trimmed of Unicode white space and lower-cased: the form statuses are
// compared in.
std::string normalizeStatus(std::string_view status);

// True when the task will not change any more: a non-empty status that is a
// success or is not in flight.
bool isTerminalStatus(std::string_view status);
// True when the task ended successfully.
bool isSuccessStatus(std::string_view status);

// A JSON value as text: "<nil>" for nullptr (an absent key) and null, a
// string as it is, true/false, a number in its shortest form (exponent form
// when the decimal exponent is below -4 or 6 and above: 1e+06, 1e-05), a list
// as [a b], an object as map[k:v ...] with its keys in ascending byte order
// and the last of duplicate keys counting.
std::string renderValue(const json::Value* value);

// A field of a received object read as text: the value of `key` rendered and
// trimmed. A nullptr object reads like one without keys, so an absent or null
// field gives "<nil>".
std::string fieldText(const json::Object* object, std::string_view key);

// The readers look at the last entry of the history only; an absent history,
// an empty one and a null last entry give empty results.
//
// The normalised "status" of the last entry, empty when there is none.
std::string extractHistoryStatus(const History* history);
// The trimmed "id" of the last entry with its case kept, empty when there is
// none.
std::string extractHistoryTaskID(const History* history);
// The last entry's "user_plan", else the "plan" inside its "agent_context"
// object, whichever is present and not null first; else an empty list.
json::Value extractHistoryUserPlan(const History* history);

}  // namespace halvo
