/*
 * Turns the JSON arguments of a tool call into checked C++ values, and builds the JSON schemas
 * that describe those arguments. The readers report a problem by throwing BadArgument, which
 * guarded turns into an error result, so they belong inside the body it runs. The session's own id
 * steers both halves: where it is set, the schema stops requiring "perch" and perch_argument fills
 * it in.
 */
#include "mcp/tool_arguments.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "perch/naming.h"

namespace qiv::mcp {

void check_known(const Json& arguments, const Json& schema) {
    for (const auto& [key, value] : arguments.items()) {
        // The schema is const, so looking up "properties" does not create it: the schema must have
        // that member, as those from object_schema do.
        if (!schema["properties"].contains(key)) {
            throw BadArgument{"unknown argument \"" + key + "\""};
        }
    }
}

std::optional<std::string> optional_string(const Json& arguments, const std::string& key) {
    // The contains test has to come first, because [] on a const Json needs the key to exist.
    if (!arguments.contains(key) || arguments[key].is_null()) {
        return std::nullopt;
    }
    if (!arguments[key].is_string()) {
        throw BadArgument{"\"" + key + "\" must be a string"};
    }
    return arguments[key].get<std::string>();
}

std::string required_string(const Json& arguments, const std::string& key) {
    auto value = optional_string(arguments, key);
    if (!value) {
        throw BadArgument{"\"" + key + "\" is required"};
    }
    return *value;
}

std::optional<std::int64_t> optional_integer(const Json& arguments, const std::string& key) {
    if (!arguments.contains(key) || arguments[key].is_null()) {
        return std::nullopt;
    }
    const Json& value = arguments[key];
    // Unsigned comes before the integer test, which is also true for unsigned values:
    // 9223372036854775808 would otherwise turn negative instead of being refused.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw BadArgument{"\"" + key + "\" is out of range"};
        }
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 is exactly representable; everything below it in magnitude fits.
        constexpr double kLimit = 9223372036854775808.0;
        // The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. The
        // range is tested before the cast, which is undefined outside it. NaN fails the first
        // comparison.
        if (std::trunc(number) == number && number >= -kLimit && number < kLimit) {
            return static_cast<std::int64_t>(number);
        }
    }
    throw BadArgument{"\"" + key + "\" must be a whole number"};
}

void check_not_empty(const std::string& key, const std::string& text) {
    if (is_blank(text)) {
        throw BadArgument{"\"" + key + "\" is empty: there is nothing to deliver"};
    }
}

void check_perch_id(const std::string& key, const std::string& id) {
    if (auto valid = validate_perch_id(id); !valid) {
        throw BadArgument{"\"" + key + "\": " + valid.error()};
    }
}

bool optional_flag(const Json& arguments, const std::string& key) {
    if (!arguments.contains(key) || arguments[key].is_null()) return false;
    if (!arguments[key].is_boolean()) throw BadArgument{"\"" + key + "\" must be true or false"};
    return arguments[key].get<bool>();
}

Json string_property(std::string description) {
    return Json{{"type", "string"}, {"description", std::move(description)}};
}

Json object_schema(Json properties, Json required) {
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

std::string perch_argument(const Json& arguments, const std::optional<std::string>& own_id) {
    auto named = optional_string(arguments, "perch");
    if (!named && !own_id) throw BadArgument{"\"perch\" is required"};
    // Only an absent or null "perch" falls back to the session's id; an empty string counts as
    // given and goes to the id check.
    std::string perch = named ? *named : *own_id;
    check_perch_id("perch", perch);
    return perch;
}

Json perch_property(const std::optional<std::string>& own_id, const std::string& what) {
    return string_property(own_id ? what + "; defaults to " + *own_id + ", the perch this session speaks for" : what);
}

Json required_with_perch(const std::optional<std::string>& own_id, std::initializer_list<const char*> others) {
    // Starts as an array so that with no names the schema gets [] and not null.
    Json required = Json::array();
    if (!own_id) required.push_back("perch");
    for (const char* name : others) required.push_back(name);
    return required;
}

// Invalid UTF-8 is replaced, where dump would by default throw.
std::string json_text(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace qiv::mcp
