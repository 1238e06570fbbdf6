/*
 * Reads a commissioning plan, written as JSON or INI, into a Plan of targets, each with its port,
 * line, station, current line settings and writes. Both formats first become a RawPlan of
 * name/value settings with their file lines. Interpret then reads the plan's keys and builds the
 * profile, inline or from a file beside the plan. It merges each target's overrides into a copy of
 * the profile and works out where each target will answer afterwards. Every problem throws
 * UsageError prefixed "path:line: ", and the whole plan is checked, including unique names and
 * stations kept apart, before anything is written.
 */
#include "plan.h"

#include "session.h"
#include "text.h"


#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

namespace ctl {

namespace {

// The plan as the file gives it, before its values are read: JSON and INI come to this.
struct RawTarget {
    // The INI section name. FromJson leaves it empty, so a JSON target is named only by its "name"
    // key.
    std::string name;
    // The file line of the target, used in its messages and its default order checks.
    int line = 0;
    std::vector<Setting> keys; // port, station, baud, parity, stop, name
    std::vector<Setting> set;  // overrides of the profile
};
struct RawPlan {
    std::vector<Setting> plan; // restart, attempts, backoff_ms, baud, parity, stop, profile
    std::vector<Setting> profile;
    // Set whenever a profile section or object appears, even an empty one, so that a profile file
    // key conflicts with it.
    bool profileGiven = false;
    std::vector<RawTarget> targets;
};

// The message prefix, for example "plan.ini:12: ".
std::string At(const std::string& path, int line)
{
    return path + ":" + std::to_string(line) + ": ";
}

std::string Scalar(const Json& v, const std::string& path, const JsonKey& key)
{
    // Any value that ScalarText cannot turn into text is refused, naming the line of its key.
    if (const std::optional<std::string> text = ScalarText(v, true))
        return *text;
    throw UsageError{At(path, key.line) + key.name + " must be a string, a number or true/false"};
}

const std::vector<JsonKey>& KeysAt(const JsonDocument& json, const std::string& objectPath)
{
    return json.KeysAt(objectPath);
}

RawPlan FromJson(const std::string& text, const std::string& path)
{
    const JsonDocument json = ParseJsonText(text, path);
    // The top level of a JSON plan must be an object.
    if (!json.doc.is_object())
        throw UsageError{path + ": a JSON plan is one object with \"targets\" and a \"profile\", not an array"};
    const Json& top = json.doc;
    RawPlan raw;
    RefuseTwice(KeysAt(json, ""), path);
    for (const JsonKey& key : KeysAt(json, "")) {
        const Json& v = top.at(key.name);
        // A "profile" that is not an object falls through to the plan keys, where ReadPlanKeys
        // takes its text as the name of a profile file.
        if (key.name == "profile" && v.is_object()) {
            raw.profile = SettingsOfObject(json, v, "profile", path);
            raw.profileGiven = true;
        } else if (key.name == "targets") {
            if (!v.is_array())
                throw UsageError{At(path, key.line) + "targets must be an array of objects"};
            for (std::size_t i = 0; i < v.size(); ++i) {
                const std::string at = "targets/" + std::to_string(i);
                const std::vector<JsonKey>& keys = KeysAt(json, at);
                if (!v[i].is_object())
                    throw UsageError{At(path, key.line) + "target " + std::to_string(i + 1) + " is not an object"};
                RefuseTwice(keys, path);
                const Json& object = v[i];
                RawTarget t;
                // A target's line is the line of its first key, or of "targets" itself for an
                // empty object.
                t.line = keys.empty() ? key.line : keys.front().line;
                for (const JsonKey& k : keys) {
                    const Json& tv = object.at(k.name);
                    // "set" becomes the target's overrides. Every other key is kept as a scalar
                    // and checked later, in TargetOf.
                    if (k.name == "set") {
                        if (!tv.is_object())
                            throw UsageError{At(path, k.line) + "set must be an object of NAME: VALUE pairs"};
                        t.set = SettingsOfObject(json, tv, at + "/set", path);
                    } else {
                        t.keys.push_back({k.name, Scalar(tv, path, k), k.line});
                    }
                }
                raw.targets.push_back(std::move(t));
            }
        } else {
            raw.plan.push_back({key.name, Scalar(v, path, key), key.line});
        }
    }
    return raw;
}

RawPlan FromIni(const std::string& text, const std::string& path)
{
    RawPlan raw;
    for (IniSection& section : ParseIniText(text, path)) {
        const std::string name = Lower(section.name);
        // Keys before the first header and the [plan] section both become plan keys, and [profile]
        // becomes the profile. Any other section is a target, named after the section with its
        // case kept.
        if (section.name.empty() || name == "plan") {
            raw.plan.insert(raw.plan.end(), section.settings.begin(), section.settings.end());
        } else if (name == "profile") {
            raw.profile.insert(raw.profile.end(), section.settings.begin(), section.settings.end());
            raw.profileGiven = true;
        } else {
            RawTarget t{section.name, section.line, {}, {}};
            for (Setting& s : section.settings) {
                // "set.NAME" keys become overrides with the prefix removed: "set.baud=19200"
                // overrides "baud".
                if (s.name.rfind("set.", 0) == 0) {
                    s.name.erase(0, 4);
                    t.set.push_back(s);
                } else {
                    t.keys.push_back(s);
                }
            }
            raw.targets.push_back(std::move(t));
        }
    }
    RefuseTwice(raw.plan, path);
    return raw;
}

bool Bool(const Setting& s, const std::string& path)
{
    // Accepted without regard to case: true/yes/on/1 and false/no/off/0.
    const std::string v = Lower(s.value);
    if (v == "true" || v == "yes" || v == "on" || v == "1")
        return true;
    if (v == "false" || v == "no" || v == "off" || v == "0")
        return false;
    throw UsageError{At(path, s.line) + s.name + ": \"" + s.value + "\" is not true or false"};
}

int Whole(const Setting& s, const std::string& path, long min, long max)
{
    try {
        // Number's own UsageError is rethrown with the file and line of the setting.
        return static_cast<int>(Number(s.name, s.value, min, max));
    } catch (const UsageError& e) {
        throw UsageError{At(path, s.line) + e.what};
    }
}

// The stop bits of a stop-bit code; 1.5 stop bits, which the PC's port cannot use, are refused.
kv31::StopBits StopBitsOf(std::uint16_t code, const std::string& where)
{
    // An unknown code falls back to one stop bit. StopBitCount gives nothing for 1.5 stop bits,
    // and that case is refused.
    const auto stop = kv31::StopBitsOfCode(code).value_or(kv31::StopBits::One);
    if (!kv31::StopBitCount(stop))
        throw UsageError{where + "stop 1.5: the PC cannot use 1.5 stop bits, so the module could not be reached at them"};
    return stop;
}

// A line setting (baud, parity, stop) of how a target answers now; false for another name.
bool LineSetting(kv31::LineSettings& line, const Setting& s, const std::string& path)
{
    if (s.name != "baud" && s.name != "parity" && s.name != "stop")
        return false;
    std::string error;
    // The value is parsed as the parameter of that name would be, so the module's codes apply and
    // a baud the PC cannot use is refused here too.
    const auto code = ParseValue(Need(s.name), s.value, error);
    if (!code)
        throw UsageError{At(path, s.line) + error};
    if (s.name == "baud")
        line.rate = kv31::ModuleRateOfCode(*code);
    else if (s.name == "parity")
        line.parity = kv31::ParityOfCode(*code).value_or(kv31::Parity::None);
    else
        line.stopBits = StopBitsOf(*code, At(path, s.line));
    return true;
}

// No two modules may answer at one station of a line at any point of the plan.
void CheckStations(const std::vector<PlanTarget>& targets, const std::string& path)
{
    // Every pair of targets on one line is compared, with the earlier one first in plan order. A
    // later target may take an earlier target's old station: the earlier one has left it by then,
    // and if it has not, the second check catches the clash.
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const PlanTarget& a = targets[k];
        for (std::size_t j = k + 1; j < targets.size(); ++j) {
            const PlanTarget& b = targets[j];
            if (a.line != b.line)
                continue;
            const std::string both = a.label + " (line " + std::to_string(a.planLine) + ") and " + b.label + " (line " + std::to_string(b.planLine) + ")";
            if (a.station == b.station)
                throw UsageError{path + ": " + both + " both answer at station " + std::to_string(a.station) + " of " + a.line + "; nothing was written"};
            if (a.stationAfter == b.stationAfter)
                throw UsageError{path + ": " + both + " would both answer at station " + std::to_string(a.stationAfter) + " of " + a.line
                                 + "; nothing was written"};
            if (a.stationAfter == b.station)
                throw UsageError{path + ": " + a.label + " (line " + std::to_string(a.planLine) + ") takes station " + std::to_string(a.stationAfter)
                                 + ", where " + b.label + " answers until its turn: put " + b.label + " first; nothing was written"};
        }
    }
}

// A target's name stands alone on a line of the text records and in a CSV cell: no control
// characters (a line break would split its record), and valid UTF-8 (JSON records carry it).
void CheckName(const std::string& name, const std::string& where)
{
    // Control characters are the codes below 0x20 and DEL, so a tab is refused as well.
    if (!ValidUtf8(name))
        throw UsageError{where + "the target name is not valid UTF-8; nothing was written"};
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw UsageError{where + "the target name \"" + ReplaceInvalidUtf8(name) + "\" holds a control character; nothing was written"};
}

// No two targets of a plan go by one name: their records could not be told apart.
void CheckNamesOnce(const std::vector<PlanTarget>& targets, const std::string& path)
{
    // Maps each label to its first line. Unnamed targets are labelled "PORT station N", so two
    // unnamed targets at one port and station are reported here, before CheckStations sees them.
    std::map<std::string, int> seen;
    for (const PlanTarget& t : targets)
        if (const auto [it, fresh] = seen.emplace(t.label, t.planLine); !fresh)
            throw UsageError{At(path, t.planLine) + "the target name \"" + t.label + "\" is given twice (also on line " + std::to_string(it->second)
                             + "); nothing was written"};
}

// The plan's own keys: how to go about it, the line settings targets answer at unless they say
// otherwise, and a profile file.
kv31::LineSettings ReadPlanKeys(const RawPlan& raw, const std::string& path, Plan& plan, std::optional<Setting>& profileFile)
{
    kv31::LineSettings defaults;
    for (const Setting& s : raw.plan) {
        // Only baud, parity and stop are left to LineSetting; any other name is an unknown key.
        if (s.name == "restart")
            plan.restart = Bool(s, path);
        else if (s.name == "attempts")
            plan.attempts = Whole(s, path, 1, 20);
        else if (s.name == "backoff_ms")
            plan.backoffMs = Whole(s, path, 0, 60000);
        else if (s.name == "profile")
            profileFile = s;
        else if (!LineSetting(defaults, s, path))
            throw UsageError{At(path, s.line) + "unknown plan key \"" + s.name
                             + "\" (restart, attempts, backoff_ms, baud, parity, stop, profile, targets)"};
    }
    return defaults;
}

std::vector<Write> ProfileOf(const RawPlan& raw, const std::optional<Setting>& profileFile, const std::string& path, const std::string& dir,
                             std::vector<std::string>& skipped)
{
    // Without a profile file the inline profile is used, which may be empty. Read-only names are
    // collected in `skipped` instead of being refused.
    if (!profileFile)
        return WritesOf(raw.profile, path, skipped);
    if (raw.profileGiven)
        throw UsageError{At(path, profileFile->line) + "the profile is given twice: as a file and in the plan"};
    // The file is resolved against the plan's directory; an absolute path replaces that directory.
    const std::string file = (std::filesystem::path(dir) / profileFile->value).string();
    return WritesOf(ReadSettingsFile(file), file, skipped);
}

// Where a target answers once the plan is done: at new line settings and station only after a
// restart. Stop bits of 1.5 are refused whether or not they take effect now: they would at the
// next restart.
void FollowWrites(PlanTarget& t, bool restart, const std::string& where)
{
    // Without a restart, the target answers afterwards exactly as it does now.
    t.after = t.now;
    t.stationAfter = t.station;
    for (const Write& w : t.writes) {
        // The stop code is checked before the restart test, so 1.5 stop bits are refused even when
        // they would not yet take effect.
        if (w.p->reg == kv31::kRegStopCode)
            StopBitsOf(w.value, where);
        if (!restart)
            continue;
        if (w.p->reg == kv31::kRegStationAddress)
            t.stationAfter = w.value;
        else if (w.p->reg == kv31::kRegBaudCode)
            t.after.rate = kv31::ModuleRateOfCode(w.value);
        else if (w.p->reg == kv31::kRegParityCode)
            t.after.parity = kv31::ParityOfCode(w.value).value_or(kv31::Parity::None);
        else if (w.p->reg == kv31::kRegStopCode)
            t.after.stopBits = StopBitsOf(w.value, where);
    }
}

PlanTarget TargetOf(const RawTarget& rt, const Plan& plan, const std::vector<Write>& profile, const kv31::LineSettings& defaults,
                    const std::string& path)
{
    PlanTarget t;
    // The plan's default line settings come first, and the target's own baud, parity and stop
    // override them.
    t.now = defaults;
    t.planLine = rt.line;
    // The INI section name is the default, and a "name" key replaces it.
    std::string name = rt.name;
    for (const Setting& s : rt.keys) {
        if (s.name == "port")
            t.port = s.value;
        else if (s.name == "station")
            t.station = Whole(s, path, kv31::kStationMin, kv31::kStationMax);
        else if (s.name == "name")
            name = s.value;
        else if (!LineSetting(t.now, s, path))
            throw UsageError{At(path, s.line) + "unknown target key \"" + s.name + "\" (port, station, baud, parity, stop, name, "
                             + (rt.name.empty() ? "set" : "set.NAME") + ")"};
    }
    const std::string where = At(path, rt.line);
    CheckName(name, where);
    if (t.port.empty())
        throw UsageError{where + "a target needs a port"};
    try {
        // A UsageError from resolving the port is rethrown with the target's location.
        t.line = LineOf(t.port);
    } catch (const UsageError& e) {
        throw UsageError{where + e.what};
    }
    std::vector<std::string> readOnly;
    // A read-only override is an error for a target, while in the profile it is only skipped.
    const std::vector<Write> overrides = WritesOf(rt.set, path, readOnly);
    if (!readOnly.empty())
        throw UsageError{where + readOnly.front() + " is read only"};
    t.writes = profile;
    // An override replaces the profile's write of the same parameter in place, keeping its
    // position; any other override is appended. A profile writing baud 9600 and a target setting
    // baud 19200 keeps one baud write, with 19200.
    for (const Write& o : overrides) {
        const auto same = std::find_if(t.writes.begin(), t.writes.end(), [&](const Write& w) { return w.p == o.p; });
        if (same != t.writes.end())
            same->value = o.value;
        else
            t.writes.push_back(o);
    }
    LineSettingsLast(t.writes);
    FollowWrites(t, plan.restart, where);
    // A gateway may take writes to the line settings only when they leave them as they are.
    // Without a restart the settings never differ, so the writes are allowed.
    if (IsGatewayText(t.port) && t.after != t.now)
        throw UsageError{where + t.port + " is a gateway, whose serial side keeps its own rate and framing: after the restart "
                                          "the module could not be reached; leave baud, parity and stop out for it"};
    t.label = name.empty() ? t.port + " station " + std::to_string(t.station) : name;
    return t;
}

Plan Interpret(const RawPlan& raw, const std::string& path, const std::string& dir)
{
    Plan plan;
    std::optional<Setting> profileFile;
    // The plan keys are read first, because they say whether the profile comes from a file.
    const kv31::LineSettings defaults = ReadPlanKeys(raw, path, plan, profileFile);
    const std::vector<Write> profile = ProfileOf(raw, profileFile, path, dir, plan.skipped);
    if (raw.targets.empty())
        throw UsageError{path + ": the plan has no targets"};
    for (const RawTarget& rt : raw.targets)
        plan.targets.push_back(TargetOf(rt, plan, profile, defaults, path));
    // Names are checked before stations, and both checks run only after every target has been
    // built.
    CheckNamesOnce(plan.targets, path);
    CheckStations(plan.targets, path);
    return plan;
}

} // namespace

std::string LineOf(const std::string& port)
{
    // A gateway's device text is used as it is. When ChoosePort yields no device, the line is
    // "COM" followed by the port text.
    const PortChoice choice = ChoosePort(port);
    if (choice.gateway)
        return choice.device;
    if (choice.device.empty())
        return "COM" + port;
    std::error_code ec;
    // The canonical path makes two spellings of one device count as one line. The device text is
    // used as it is when the path cannot be resolved.
    const auto canonical = std::filesystem::canonical(choice.device, ec);
    return ec ? choice.device : canonical.string();
}

Plan ParsePlanText(const std::string& text, const std::string& path, const std::string& dir)
{
    // Text that is not recognised as JSON is read as INI, and its errors get a hint about the JSON
    // form.
    if (IsJsonText(text))
        return Interpret(FromJson(text, path), path, dir);
    RawPlan raw;
    try {
        raw = FromIni(text, path);
    } catch (const UsageError& e) {
        throw UsageError{e.what + " (read as an INI plan: a JSON plan begins with {)"};
    }
    return Interpret(raw, path, dir);
}

Plan ReadPlan(const std::string& path)
{
    // Profile files are resolved against the plan's directory, or against "." when the path has
    // none.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return ParsePlanText(ReadTextFile(path, "plan file"), path, dir.empty() ? "." : dir);
}

} // namespace ctl
