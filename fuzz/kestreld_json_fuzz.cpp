// kestreld's JSON face on any bytes a client could send: every answer is a
// whole line holding a JSON object with a string class, the first is the
// version object, and the bytes fed in pieces of 1, 7 or 4096 give exactly
// what they give whole (while under the flood limit, which counts time).
#include "fuzz_support.h"
#include "json_service.h"
#include "reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using fuzz::check;

struct Outcome {
    std::string out;
    bool kept = true;
    size_t consumed = 0; // bytes fed before the face dropped the client
};

Outcome feed(const kestreld::ReaderSet& readers, const char* data, size_t size, size_t piece) {
    kestreld::Events events;
    kestreld::JsonFace face(kestreld::Peer{}, readers, events);
    Outcome o;
    while (o.consumed < size && o.kept) {
        const size_t n = std::min(piece, size - o.consumed);
        o.kept = face.feed(data + o.consumed, n, &o.out);
        o.consumed += n;
    }
    return o;
}

void check_lines(const std::string& out) {
    check(out.empty() || out.back() == '\n', "an answer that is not a whole line");
    size_t start = 0;
    bool first = true;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const auto j = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
        check(j.is_object() && j.contains("class") && j["class"].is_string(),
              "an answer that is not an object with a class");
        check(!first || j["class"] == "version", "the first answer is not the version");
        first = false;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One reader that is never opened: its name, state and release are reached.
    kestreld::ReaderSet readers;
    readers.replace({std::make_shared<kestreld::Reader>(
        kestreld::ReaderConfig{"door", "", 9600, {}}, uint8_t{1})});
    const char* text = reinterpret_cast<const char*>(data);
    const Outcome whole = feed(readers, text, size, size == 0 ? 1 : size);
    check_lines(whole.out);
    if (std::count(text, text + size, '\n') > kestreld::max_requests_per_second) return 0;
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        const Outcome parts = feed(readers, text, size, piece);
        check(parts.out == whole.out && parts.kept == whole.kept,
              "pieces answer otherwise than the whole");
    }
    return 0;
}
