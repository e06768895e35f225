// EM4469 blocks and the H4100's four bytes.
#include "families.h"
#include "jobs.h"

namespace kestrelctl {
namespace {

// The blocks that can be read are not one range (0, 1, then 4..15), so this uses the form of
// number that takes a predicate and a phrase.
Job read_block(Args a, const Context&) {
    arity(a, 1, 1, "BLOCK");
    const unsigned block =
        number(a[0], "BLOCK", kestrel_em4469_readable, "0, 1 or " + em4469_blocks());
    return read4(
        "Em4469_ReadBlock",
        [block](int32_t port, uint8_t* d) { return Em4469_ReadBlock(port, block, d); }, "block",
        block);
}

Job write_block(Args a, const Context& ctx) {
    arity(a, 1 + data_args(ctx), 1 + data_args(ctx), "BLOCK HEX8");
    const unsigned block =
        number(a[0], "BLOCK", kestrel_em4469_writable, "2 or " + em4469_blocks());
    // Worked out before the data is parsed, because data4 is told whether the text is a password.
    const bool password = block == KESTREL_EM4469_PASSWORD_BLOCK;
    // Block 2 can be written but not read. Refusing here means the password is not written first
    // and the check found impossible afterwards.
    if (password && ctx.verify)
        throw UsageError("--verify cannot read back block 2 (the password)");
    const auto data = data4(a, 1, ctx, password);
    const bool check = ctx.verify;
    return PortJob([=](int32_t port, Report& r) {
        // Only the block number goes into the JSON; the data stays out because it may be the
        // password.
        r.json.put("block", block);
        if (!r.call("Em4469_WriteBlock", Em4469_WriteBlock(port, block, data.data())) || !check)
            return;
        // Reached only after a successful write with --verify. The password block was refused
        // above in that case, so its bytes never come here.
        verify(
            r, "Em4469_ReadBlock", [&](uint8_t* d) { return Em4469_ReadBlock(port, block, d); },
            data, "block " + std::to_string(block));
    });
}

} // namespace

std::vector<Command> em4469_h4100_commands() {
    return {
        {"em4469", "read", "BLOCK", "read EM4469 block 0, 1 or 4..15 (Em4469_ReadBlock)",
         "Prints the block's four bytes as eight hex digits.\n", 0, read_block},
        {"em4469", "write", "BLOCK HEX8", "write EM4469 block 2 or 4..15 (Em4469_WriteBlock)",
         "HEX8: four bytes as eight hex digits, byte 0 first (or --input FILE). Block 2\n"
         "holds the login password; the data is never repeated in messages or JSON, and\n"
         "it cannot be read back: --verify takes blocks 4..15 only.\n",
         writes, write_block},
        {"em4469", "login", "PASSWORD", "log in to an EM4469 tag (Em4469_Login)",
         "PASSWORD: eight hex digits. It is never repeated in messages or JSON.\n", 0,
         [](Args a, const Context& ctx) -> Job {
             // The library function itself is passed along, and login does the argument handling.
             return login(a, ctx, "Em4469_Login", Em4469_Login);
         }},
        {"h4100", "read", "", "read the four bytes of an H4100 tag (read_h4100)",
         "Prints the four bytes as eight hex digits.\n", 0,
         [](Args a, const Context&) -> Job {
             arity(a, 0, 0, "");
             return read4("read_h4100", read_h4100);
         }},
    };
}

} // namespace kestrelctl
