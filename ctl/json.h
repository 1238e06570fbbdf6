// JSON for kv31ctl's documents (dump, apply, watch, stats, scan, commission records and plans),
// held as nlohmann::json values. Written in one layout everywhere: keys in byte order, four
// spaces a level with every object and array on lines of its own, or compact on one line;
// whole numbers without a fraction, others in their shortest form that reads back the same.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace ctl {

using Json = nlohmann::json;

// The document's text, without a line end.
std::string JsonText(const Json& value, bool compact);
// Writes a JSON document and a line end.
void WriteJson(std::ostream& out, const Json& value, bool compact = false);
// Appends a string as JsonText writes it: quoted, escaped, bytes that are not UTF-8 replaced.
void AppendJsonString(std::string& out, std::string_view text);
// A number's text as JSON documents and settings files carry it: "1234", "23.5", "0.1".
std::string NumberText(double value);

} // namespace ctl
