/*
 * Turns the Report of a finished run into output on stdout, lines on stderr and one exit status.
 * finish commits the raw bytes first, settles on one message, prints, and then closes stdout, so
 * that a late write error still counts. When several things went wrong, a failed call outranks a
 * verify mismatch, and that outranks a file error.
 */
#include "finish.h"

#include "errno_names.h"
#include "result_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrelctl {
namespace {

std::string cannot_write(const std::string& what) {
    return "cannot write " + what + ": " + std::strerror(errno);
}

// What the run says on stdout: the JSON object, or its text.
void print_report(const Options& o, const std::string& name, const Report& r,
                  const std::string& message) {
    if (o.json && !r.streamed) {
        Json j;
        j.put("command", name);
        if (r.operation != nullptr) {
            j.put("port", o.port);
            j.put("operation", r.operation);
            j.put("result", r.code);
            // A reason already in the report takes the place of the one looked up from errno; the
            // errno name is written either way.
            if (r.code != 0 && r.error != 0 && r.reason.empty()) put_errno(j, r.operation, r.error);
            if (r.code != 0 && r.error != 0 && !r.reason.empty()) {
                j.put("errno", errno_name(r.error));
                j.put("reason", r.reason);
            }
        }
        j.append(r.json);
        if (!message.empty()) j.put("message", message);
        std::printf("%s\n", j.str().c_str());
    } else if (!o.json && !(o.output && r.has_raw)) {
        // With raw bytes bound for --output the text is left out, since for "-" both would land on
        // stdout.
        std::fputs(r.text.c_str(), stdout);
    }
}

} // namespace

void complain(const std::string& name, const std::string& text) {
    std::fprintf(stderr, "kestrelctl: %s%s%s\n", name.c_str(), name.empty() ? "" : ": ",
                 text.c_str());
}

void put_errno(Json& j, std::string_view operation, int err) {
    j.put("errno", errno_name(err));
    j.put("reason", reason(operation, err));
}

int finish(const Options& o, const std::string& name, Report& r, OutputFile* output) {
    std::string file_error = r.local_error;
    // A failed run skips this commit, so an existing FILE keeps its old contents.
    if (output != nullptr && r.has_raw && r.code == 0 && !output->commit(r.raw))
        file_error = cannot_write(file_name(*o.output, true));
    if (output != nullptr && r.has_raw && r.code != 0 && *o.output == "-" && !output->commit(r.raw))
        file_error = cannot_write("stdout"); // what was read before the failure
    std::string message;
    if (r.code != 0 && !r.reason.empty())
        message = std::string(r.operation) + ": result " + std::to_string(r.code) + ": " + r.reason;
    else if (r.code != 0)
        message = describe(r.operation, r.code, r.error);
    else if (!r.mismatch.empty())
        message = "verify: " + r.mismatch;
    else
        message = file_error;

    print_report(o, name, r, message);
    // The report is printed by now, so a failure here can show only on stderr and in the status.
    // An earlier file error is kept as the first cause.
    if (!stdout_closed() && file_error.empty()) file_error = cannot_write("stdout");
    if (!o.json)
        for (const auto& note : r.notes)
            complain(name, note);
    const std::string where = r.where.empty() ? "" : " (" + r.where + ")";
    if (r.code != 0) {
        complain(name + where, message);
        if (!file_error.empty() && file_error != message) complain(name, file_error);
        // A lost watch arrives with code 1 and exit_status 3, and so returns 3 instead of
        // reader_failed.
        return r.exit_status >= 0 ? r.exit_status : reader_failed;
    }
    if (!r.mismatch.empty()) {
        complain(name, message);
        return verify_differs;
    }
    if (!file_error.empty()) {
        complain(name, file_error);
        return file_failed;
    }
    return r.exit_status >= 0 ? r.exit_status : ok;
}

} // namespace kestrelctl
