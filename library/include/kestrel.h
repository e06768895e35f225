/*
 * kestrel: host library for the low-frequency RFID reader/writer on a serial port.
 *
 * Every call runs one or more command/reply transactions on an open port and
 * returns a small result code. The library starts no threads and allocates
 * nothing; all buffers belong to the caller. Its only state is the table of
 * the Port handles that PortOpen returned and PortClose has not closed yet
 * (with each one's out-of-step mark), and the trace's count of dropped lines.
 *
 * Result codes shared by the reader operations, in the classic order of
 * examination ("~" first, then the status field, then the data):
 *   0        success: the reply was a whole frame, examined, with status "00"
 *   1        an argument was refused (nothing was sent), the handle is not an
 *            open port (nothing was sent), the frame could not be sent, no reply
 *            came within 1000 ms, a late reply was on the line, or, with
 *            status "00", the data field was not hex (a reply too short for its
 *            data included; bytes decoded before the bad pair are stored when
 *            the reply was otherwise whole)
 *   2        byte-range operations only: see the function
 *   3        a bad reply: not beginning with "~", a status field not hex, or
 *            the reader's status was not "00" for a call that does not report
 *            it; and a reply that passed those steps but is not whole
 *            (checksum, length field, final CR, cut short)
 *   1..255   "reader status": the reader's own status byte, for the calls that
 *            say they report it (1 and 3 then look like the codes above)
 *
 * errno: after every call that fails, errno names the cause; after a call that
 * succeeds it is as it was before the call (Windows: the same names, set from
 * GetLastError).
 *   EINVAL     an argument was refused, nothing was sent (PortOpen: the rate
 *              was refused, or the device does not hold it)
 *   EBADF      the handle is not an open port, nothing was sent
 *   ETIMEDOUT  no reply within 1000 ms (nothing came); or a write that did
 *              not finish within its limit (1000 + 1000 ms per character)
 *   EPROTO     the reply was cut short: fewer characters than the call
 *              reads and no whole frame, then silence (result 3, or 1 when
 *              the data field is where it stopped)
 *   ENOMSG     more characters came right behind the reply: it was a late
 *              one, or sent twice (result 1; the next call gets back in step)
 *   EBADMSG    the reply was spoiled: not "~", checksum, length field, final
 *              CR, status or data not hex (result 3; 1 for data not hex)
 *   EPERM      the reader refused: its status was not "00" (the result is the
 *              status byte, or 3 for calls that do not report it)
 *   EIO, ENXIO, ENODEV  the line hung up or the device went away
 *   ECONNRESET, EPIPE   a network port's connection was reset or closed
 *   other      the system's errno of a failed discard, write or wait
 * PortOpen also leaves ERANGE (number above 7), ENOENT, EACCES, EBUSY or
 * EWOULDBLOCK (already open), ENOTTY (not a serial line), ENAMETOOLONG,
 * EMFILE (eight ports open in this process already).
 *
 * Ports: port number 0..7 is COM1..COM8. COMk is the device named by the
 * environment variable KESTREL_COMk when it is set and non-empty, else
 * /dev/ttyS(k-1) (on Windows \\.\COMk).
 *
 * Network ports: KESTREL_COMk may also be tcp://HOST:PORT (a raw TCP serial
 * server, such as ser2net's tcp accepter or a device server in TCP server
 * mode; socket://HOST:PORT, pyserial's name, is the same) or
 * rfc2217://HOST:PORT (telnet with the com port option, RFC 2217); HOST is a
 * name, an IPv4 address or [IPv6]. The transactions are the same
 * bytes with the same 1000 ms wait and 100 ms gap. Raw mode cannot set the
 * rate: the server's own setting stands. RFC 2217 sets the rate and 8N1 and
 * waits up to 3 s for the server's answers, and asks the server to drop
 * what it holds from the line (a purge) in the same write as each frame. At
 * open, the connect waits up to 3 s; in raw mode what the server sends
 * within the first 1000 ms (the time a refusal needs through a slow relay)
 * is then dropped or read as its refusal; a reply meant for an earlier
 * client that comes later is left behind by the fresh handle's probe. A network
 * port is exclusive within the process as a serial one: a second open of an
 * address and port this process has open fails (EWOULDBLOCK).
 * A connection that closes or is reset ends a call at once with 1 (errno
 * EPIPE or ECONNRESET), and so does every later call on that handle until
 * PortClose, with the same errno; the library never reconnects. Telnet
 * commands never stretch a call: every wait is bounded by time, whatever
 * the server sends. Writes never raise SIGPIPE.
 * PortOpen resolves HOST with the C library's resolver (getaddrinfo), which
 * allocates inside the C library; the transactions allocate nothing. On
 * Windows, ws2_32.dll is loaded at the first network open only.
 *
 * Line settings made by PortOpen: the caller's rate for input and output alike,
 * 8 data bits, no parity, one stop bit, raw (no echo, no character
 * translation), and software flow control (IXON, IXOFF, IXANY) off: the frames
 * are binary-clean and a stray XOFF byte in a reply would stop all output.
 * Hardware flow control (RTS/CTS) stays as the port reported it.
 *
 * Where kestrel departs from the reader's classic host interface, all in one
 * place:
 *  - Handles. A Port handle is not the system's descriptor but a positive
 *    number that this process's library hands out once and never again; a
 *    table maps it to the descriptor (fd, HANDLE or socket), which is never
 *    0, 1 or 2. Only a value that PortOpen returned and PortClose has not
 *    closed yet reaches the system. Any other value (-13, a closed handle, a
 *    descriptor of your own) makes every operation return 1 and PortClose
 *    return 1 with errno EBADF, nothing sent or closed. A closed handle's
 *    number never comes back, so it can never reach another port.
 *  - The discard. Right before each frame is sent, whatever waits in the
 *    port's input is discarded, so a reply that came after an earlier call
 *    gave up (or a reply the reader sent twice) is not taken as this call's.
 *  - The reply examined whole. The checksum (the sum the frames carry: two
 *    data characters swapped still pass it, the protocol's own limit), the
 *    length field against the characters that came (and, with status "00",
 *    against what the call reads) and the final CR are examined after the
 *    classic steps; a reply that passes those but fails here is a bad reply
 *    (3, EBADMSG; EPROTO when cut short) and its data is never stored. The
 *    read ends as soon as the reply is whole by its length field and final
 *    CR: a status-only reply (ten characters) is not waited on for the gap.
 *    Characters already waiting behind the reply mean the line is out of
 *    step: the call fails (1, ENOMSG) and the next gets back in step.
 *  - Out of step, and the probe. This rests on one assumption: the reader
 *    answers the frames it receives in order, one reply each or none.
 *    Replies carry no command, so after a call that got no whole reply (none,
 *    cut, spoiled, a failed write) that reply may still come, and every later
 *    reply would be one behind. The handle is then marked, and so is a fresh
 *    one (a program that gave up on a reply and closed the port may have left
 *    it on its way). A marked handle's next call first sends a frame of the
 *    library's own, the probe: an EEPROM read of block 0 from offset 0 (no
 *    side effect), of a count (7; 6 when the call itself reads 7; another on
 *    each try, never 0, 4 or 8) whose reply no late reply around it has. It
 *    reads whole frames until the probe's reply (whole, checksum right,
 *    status "00", its own length) has come: whatever came before it was
 *    late. Then it sends its own frame. The probe's reply is waited for 1000
 *    ms; a call whose probe was not answered in time fails (1, ETIMEDOUT) and
 *    the next call waits for that same reply first (never two probes
 *    outstanding), unless the line stayed silent for all of that wait: then
 *    it sends another. A reader that refuses the probe (a whole reply of
 *    another status, then 100 ms of quiet) is served as before the probe: the
 *    line is drained until quiet for 100 ms before the frame, and must stay
 *    quiet 100 ms after the reply (that holds for readers that answer within
 *    100 ms). A reader that never answers the probe fails every call, as a
 *    silent reader does (1, ETIMEDOUT, about 1000 ms). No call returns 0 with
 *    another call's data, for a reader of any turnaround up to 900 ms and
 *    replies late by any delay; once the reader answers in time again the
 *    handle is in step within one or two calls. Cost: one exchange on the
 *    first call after PortOpen and after each failure (on an instant reader
 *    well under a millisecond; at 9600 baud the probe's 40 characters, about
 *    42 ms); nothing on a call in step. The probe is traced as its own tx and
 *    rx lines marked by=library. What cannot be caught: a reply the reader
 *    sends twice, the second copy arriving after the next call's frame went
 *    out, is read as that call's reply.
 *  - The rate read back. PortOpen reads the line's rate back from the driver
 *    after setting it and fails (-13, EINVAL) when the driver kept another
 *    rate; the driver's own rounding of the rate asked (within 2 %) passes.
 *    (Linux without TCGETS2, as under qemu-user: tcgetattr's standard speed.)
 *  - errno, as above: the result codes are the classic ones.
 *
 * Frame trace: when the environment variable KESTREL_TRACE is set and not
 * empty, every transaction appends a "tx" line (the frame sent) and an "rx"
 * line (the reply read) to that file ("-" is standard error), format 2:
 *   TIME port=P com=K pid=PID [dropped=N] [by=library] tx t=MS result=R "BYTES"
 *   TIME port=P com=K pid=PID [dropped=N] [by=library] rx t=MS want=N got=G result=R "BYTES"
 * tx t= is how long the write took, rx t= the write's and the read's time
 * together (the trace's own writing is not counted). The target must be a
 * regular file (a link is not followed; a FIFO or device is refused) or "-";
 * a call never waits on it: a line that cannot be written whole at once is
 * dropped and the next written line says dropped=N (Windows: a file target
 * only; "-" is written as standard error takes it). No SIGPIPE reaches the
 * program. It is read on every transaction; a trace that cannot be written
 * changes nothing. Passwords (and the checksum after them) are written as
 * '*', in rx lines too (a half-duplex line echoes them).
 *
 * Calls on one port must not overlap; different ports are independent.
 * Arguments documented as 8- or 16-bit take only the low 8 or 16 bits of the
 * value passed (dv_beep(p, 0x1FF) beeps with 0xFF).
 */
#ifndef KESTREL_H
#define KESTREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported when building the library; nothing for users, who may also load it
 * at run time. */
#if defined(_WIN32)
#if defined(KESTREL_BUILDING)
#define KESTREL_API __declspec(dllexport)
#else
#define KESTREL_API
#endif
#elif defined(KESTREL_BUILDING)
#define KESTREL_API __attribute__((visibility("default")))
#else
#define KESTREL_API
#endif

/* The calling convention of every export: the system's own (stdcall) on 32-bit
 * Windows, the platform's default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define KESTREL_CALL __stdcall
#else
#define KESTREL_CALL
#endif

/* The value of a Port handle that holds no port. */
#define KESTREL_NO_PORT (-13)

/* Accepted ranges, as the operations below check them. */
#define KESTREL_PORT_COUNT 8 /* port numbers 0..7 = COM1..COM8 */
#define KESTREL_H4150_FIRST_USER_WORD 3
#define KESTREL_H4150_LAST_USER_WORD 31     /* rd_h4150_block: 3..31 */
#define KESTREL_H4150_FIRST_WRITABLE_WORD 2 /* write_h4150_block: 2..31 */
#define KESTREL_H4150_USER_BYTES 116        /* byte range of the buffer calls */
#define KESTREL_EM4469_FIRST_DATA_BLOCK 4
#define KESTREL_EM4469_LAST_DATA_BLOCK 15 /* 0,1 read-only; 2 write-only (password); 3 neither */
#define KESTREL_EM4469_PASSWORD_BLOCK 2
#define KESTREL_EEPROM_BLOCKS 32 /* blocks 0..31 */
#define KESTREL_EEPROM_BLOCK_SIZE 8
#define KESTREL_EEPROM_BYTES 256

/* The EM4469 block rule, as Em4469_ReadBlock and Em4469_WriteBlock check it:
 * blocks 0 and 1 read-only, 2 (the password) write-only, 3 neither, 4..15
 * both. Inline functions, not exports. */
static inline int kestrel_em4469_readable(unsigned block) {
    return block < KESTREL_EM4469_PASSWORD_BLOCK ||
           (block >= KESTREL_EM4469_FIRST_DATA_BLOCK && block <= KESTREL_EM4469_LAST_DATA_BLOCK);
}
static inline int kestrel_em4469_writable(unsigned block) {
    return block == KESTREL_EM4469_PASSWORD_BLOCK ||
           (block >= KESTREL_EM4469_FIRST_DATA_BLOCK && block <= KESTREL_EM4469_LAST_DATA_BLOCK);
}

/* ---- Port ---------------------------------------------------------------- */

/* Open port number 0..7 (16-bit) exclusively at the given baud rate, 8N1.
 * Returns the Port handle, or -13 when the number is above 7, the device is
 * missing, already open (here or in another process), not a serial line, or
 * refuses the rate (0 included) or does not hold it when read back. A serial
 * port also honours and takes UUCP lock files as minicom, cu and ser2net do
 * (LCK..NAME in $KESTREL_LOCK_DIR, else /run/lock or /var/lock; the pid in
 * ten characters; a dead process's lock is taken over; ours goes at
 * PortClose; no folder, or KESTREL_LOCK_DIR set and empty: no lock file).
 * A failed open leaves the device free. The handle is a fresh positive
 * number, never one this process saw before (see "Handles" above).
 * After -13, errno tells why: ERANGE number above 7; ENOENT no such device;
 * EACCES no permission; EBUSY or EWOULDBLOCK already open (EBUSY also: a
 * live process's lock file); ENOTTY not a serial line; EINVAL rate refused
 * or not held; ENAMETOOLONG device path too long; EMFILE eight ports open in
 * this process already; or another error of the system's open or line
 * settings. A network port adds: EINVAL a malformed tcp:// or rfc2217://
 * name, or a rate or line format the RFC 2217 server answered differently;
 * EWOULDBLOCK this process has that address and port open already; EBUSY
 * the server said the port is in use (ser2net's "Port already in use":
 * another client is connected); ECONNABORTED the server closed (or reset)
 * the connection before the open ended, for any other reason (a device it
 * cannot open, a listener that closes at once); ECONNREFUSED nothing listens
 * there; ETIMEDOUT no connection within 3 s, or no answer to the RFC 2217
 * settings within 3 s; ENXIO the host name does not resolve (or a zone names
 * no interface); ENETUNREACH, EHOSTUNREACH or EADDRNOTAVAIL no route there
 * (a link-local address with the zone of another interface). */
KESTREL_API int32_t KESTREL_CALL PortOpen(uint32_t port_number, uint32_t baud_rate);

/* Close a Port handle. Sends nothing (the RF field stays as it is).
 * Returns 0 when closed, 1 when the handle was not open (-13, already closed,
 * or never returned by PortOpen: then nothing is closed; errno EBADF). */
KESTREL_API int32_t KESTREL_CALL PortClose(int32_t port);

/* ---- Hex text codec ------------------------------------------------------ */

/* Write count (16-bit) bytes of src as 2*count upper-case hex characters into
 * dst, high nibble first, with no terminating zero. Always returns 0. */
KESTREL_API uint16_t KESTREL_CALL HexToAsc(const uint8_t* src, char* dst, uint32_t count);

/* Read 2*count (count 16-bit) hex characters of src, either case, into count
 * bytes of dst. Returns 0, or 1 at the first pair that is not two hex digits:
 * the bytes before that pair are stored, that byte and the rest are untouched. */
KESTREL_API uint16_t KESTREL_CALL AscToHex(const char* src, uint8_t* dst, uint32_t count);

/* ---- Reader control ------------------------------------------------------ */

/* Switch the RF field on. Returns 0, 1 (no reply) or 3 (bad reply or status). */
KESTREL_API uint16_t KESTREL_CALL PowerOn(int32_t port);

/* Switch the RF field off. Returns 0, 1 or 3, as PowerOn. */
KESTREL_API uint16_t KESTREL_CALL PowerOff(int32_t port);

/* Same transaction as PowerOff (the field is off afterwards); returns its result. */
KESTREL_API uint16_t KESTREL_CALL get_status(int32_t port);

/* Beep with one byte (8-bit, any value). Returns 0, 1 or 3, as PowerOn. */
KESTREL_API uint16_t KESTREL_CALL dv_beep(int32_t port, uint32_t beep);

/* ---- H4150 words (4-byte buffers, byte 0 first on the wire) ------------- */

/* Read user word 3..31 (8-bit) into data[4]. Returns 0; 1 for a word out of
 * range (nothing sent), no reply, or non-hex data (data may be partly written);
 * 3 for a bad reply; else the reader status. data is untouched unless 0 or a
 * decode failure. */
KESTREL_API uint16_t KESTREL_CALL rd_h4150_block(int32_t port, uint32_t word, uint8_t data[4]);

/* Read the serial number (word 32) into data[4]. Returns 0, 1 (no reply or
 * non-hex data) or 3 (bad reply or any status other than "00"). */
KESTREL_API uint16_t KESTREL_CALL rdsn_h4150(int32_t port, uint8_t data[4]);

/* Read the identification (word 33) into data[4]. Results as rdsn_h4150. */
KESTREL_API uint16_t KESTREL_CALL rdid_h4150(int32_t port, uint8_t data[4]);

/* Read the protection word (word 1) into data[4]. Results as rdsn_h4150. */
KESTREL_API uint16_t KESTREL_CALL rdpw_h4150(int32_t port, uint8_t data[4]);

/* Read the control word (word 2) into data[4]. Results as rdsn_h4150. */
KESTREL_API uint16_t KESTREL_CALL rdcw_h4150(int32_t port, uint8_t data[4]);

/* Present the tag password. Returns 0, 1 (no reply) or 3 (bad reply or status). */
KESTREL_API uint16_t KESTREL_CALL csc_h4150(int32_t port, const uint8_t password[4]);

/* Send two 4-byte values with the change-password command, first then second
 * (which one is the current and which the new password is the reader's rule;
 * the library only relays them). Results as csc_h4150. */
KESTREL_API uint16_t KESTREL_CALL write_h4150_password(int32_t port, const uint8_t first[4],
                                                       const uint8_t second[4]);

/* Write word 2..31 (8-bit) from data[4]. Returns 0; 1 for a word out of range
 * (nothing sent) or no reply; 3 for a bad reply or status. */
KESTREL_API uint16_t KESTREL_CALL write_h4150_block(int32_t port, uint32_t word,
                                                    const uint8_t data[4]);

/* Write the protection word (word 1). Results as write_h4150_block. */
KESTREL_API uint16_t KESTREL_CALL write_h4150_ptword(int32_t port, const uint8_t data[4]);

/* Write the control word (word 2). Results as write_h4150_block. */
KESTREL_API uint16_t KESTREL_CALL write_h4150_ctword(int32_t port, const uint8_t data[4]);

/* ---- H4150 bytes and ranges (user area: 116 bytes, words 3..31) --------- */

/* Replace byte index 0..3 of word 3..31 with value (all 8-bit): reads the word,
 * then writes it back. Returns 0, or 1 for any refused argument (nothing sent)
 * or any failure of the read or the write. */
KESTREL_API uint16_t KESTREL_CALL write_byte(int32_t port, uint32_t word, uint32_t index,
                                             uint32_t value);

/* Write length bytes of src at user-area address start (both 16-bit); words
 * only partly covered are read first and merged. Returns 0; 1 when
 * start + length > 116 (nothing sent); 2 for a null src or a failed read of a
 * partly covered word (nothing written); 3 when a word write failed (words
 * before it stay written, none after it is sent). */
KESTREL_API uint16_t KESTREL_CALL write_h4150_buffer(int32_t port, uint32_t start, uint32_t length,
                                                     const uint8_t* src);

/* Read length bytes from user-area address start (both 16-bit) into dst.
 * Returns 0; 1 when start + length > 116 (nothing sent); 2 for length 0 or a
 * null dst (nothing sent); 3 when a word read failed (dst untouched). */
KESTREL_API uint16_t KESTREL_CALL read_h4150_buffer(int32_t port, uint32_t start, uint32_t length,
                                                    uint8_t* dst);

/* ---- Reader EEPROM (32 blocks of 8 bytes) -------------------------------- */

/* Read count bytes at offset of EEPROM block 0..31 (all 8-bit) into dst.
 * Accepted when offset + count <= 8; count 0 still runs a transaction.
 * Returns 0; 1 for a refused request or a null dst with count > 0 (nothing
 * sent), no reply, or non-hex data (bytes before the bad pair are stored);
 * 3 for a bad reply; else the reader status (dst untouched). */
KESTREL_API uint16_t KESTREL_CALL read_eep_buffer(int32_t port, uint32_t block, uint32_t offset,
                                                  uint32_t count, uint8_t* dst);

/* Write count bytes of src at offset of EEPROM block 0..31 (all 8-bit).
 * Returns 0; 1 for a refused request or a null src with count > 0 (nothing
 * sent) or no reply; 3 for a bad reply; else the reader status. */
KESTREL_API uint16_t KESTREL_CALL write_eep_buffer(int32_t port, uint32_t block, uint32_t offset,
                                                   uint32_t count, const uint8_t* src);

/* ---- EM4469 and H4100 ---------------------------------------------------- */

/* Read EM4469 block 0, 1 or 4..15 (8-bit) into data[4]. Returns 0; 1 for a
 * refused block (nothing sent), no reply, or non-hex data; 3 for a bad reply
 * or status. */
KESTREL_API uint16_t KESTREL_CALL Em4469_ReadBlock(int32_t port, uint32_t block, uint8_t data[4]);

/* Write EM4469 block 2 or 4..15 (8-bit) from data[4]. Returns 0; 1 for a
 * refused block (nothing sent) or no reply; 3 for a bad reply or status. */
KESTREL_API uint16_t KESTREL_CALL Em4469_WriteBlock(int32_t port, uint32_t block,
                                                    const uint8_t data[4]);

/* Log in to an EM4469 tag with password[4]. Returns 0, 1 (no reply) or 3 (bad
 * reply or status). */
KESTREL_API uint16_t KESTREL_CALL Em4469_Login(int32_t port, const uint8_t password[4]);

/* Read four bytes of an H4100 tag into data[4]. Returns 0, 1 (no reply or
 * non-hex data) or 3 (bad reply or status). */
KESTREL_API uint16_t KESTREL_CALL read_h4100(int32_t port, uint8_t data[4]);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_H */
