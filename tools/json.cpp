/*
 * Keeps each field as a key and a value that is JSON text already: the put methods encode on the
 * way in, and str() escapes the keys and joins the fields. Nothing looks for duplicates, so a key
 * put twice appears twice.
 */
#include "json.h"

#include "escape.h"

namespace kestrelctl {

std::string json_list(const std::vector<std::string>& texts) {
    std::string list = "[";
    // More than the bracket alone means an element precedes, so a comma is due.
    for (const auto& t : texts)
        list.append(list.size() > 1 ? "," : "").append(text::json_string(t));
    return list + "]";
}

void Json::put(std::string_view key, std::string_view text) {
    fields_.emplace_back(std::string(key), text::json_string(text));
}

void Json::put(std::string_view key, long long value) {
    fields_.emplace_back(std::string(key), std::to_string(value));
}

void Json::put(std::string_view key, const std::vector<std::string>& texts) {
    fields_.emplace_back(std::string(key), json_list(texts));
}

void Json::put_flag(std::string_view key, bool value) {
    fields_.emplace_back(std::string(key), value ? "true" : "false");
}

void Json::put_json(std::string_view key, std::string value) {
    // Not escaped or checked here: value must be valid JSON.
    fields_.emplace_back(std::string(key), std::move(value));
}

void Json::append(const Json& more) {
    fields_.insert(fields_.end(), more.fields_.begin(), more.fields_.end());
}

std::string Json::str() const {
    std::string out = "{";
    for (const auto& [key, value] : fields_)
        out.append(out.size() > 1 ? "," : "")
            .append(text::json_string(key))
            .append(":")
            .append(value);
    return out + "}";
}

} // namespace kestrelctl
