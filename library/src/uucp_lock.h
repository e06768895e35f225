// UUCP lock files, as minicom, cu and ser2net take a serial device: the file
// LCK..NAME in the lock folder holds the holder's pid as ten ASCII characters
// and a newline (NAME: the device's path without "/dev/", '/' made '_'). A lock
// of a live process keeps us out; a dead process's is taken over. POSIX only:
// Windows' serial ports are exclusive by themselves.
//
// The folder is $KESTREL_LOCK_DIR when that is set (set and empty: no lock
// files at all), else /run/lock, else /var/lock. Where the folder is missing or
// cannot be written, the device opens without a lock file of ours.
#ifndef KESTREL_UUCP_LOCK_H
#define KESTREL_UUCP_LOCK_H

namespace kestrel {

// For the tty open on fd: 0 when no other live process holds its lock (ours is
// then in place where the folder can be written), -1 with errno EBUSY when one
// does.
int uucp_lock(int fd);

// Removes the lock of the tty open on fd when it holds our pid.
void uucp_unlock(int fd);

} // namespace kestrel

#endif
